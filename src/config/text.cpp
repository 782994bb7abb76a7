/*
 * Tests one code point against the fixed White_Space set, and detects outer blanks by whether trim
 * would shorten the text.
 */
#include "config/text.hpp"

namespace vantrel::config {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool has_outer_white_space(std::string_view text) { return trim(text).size() != text.size(); }

}  // namespace vantrel::config
