#include "config/text.hpp"

#include <cstddef>

#include "broker/config/utf8.hpp"

namespace vantrel::config {
namespace {

using quenlo::broker::config::decode_utf8;
using quenlo::broker::config::kInvalidCodePoint;

// Length of the white-space character that starts at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
    std::size_t len = 0;
    const std::uint32_t cp = decode_utf8(text, pos, len);
    return cp != kInvalidCodePoint && is_white_space(static_cast<char32_t>(cp)) ? len : 0;
}

// Start of the last character of a non-empty text (at most 4 bytes back).
std::size_t last_char_start(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const std::size_t len = space_at(text, 0);
        if (len == 0) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        const std::size_t start = last_char_start(text);
        const std::size_t len = space_at(text, start);
        if (len == 0 || start + len != text.size()) break;
        text.remove_suffix(len);
    }
    return text;
}

bool has_outer_white_space(std::string_view text) { return trim(text).size() != text.size(); }

}  // namespace vantrel::config
