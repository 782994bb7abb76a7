#include "lang/trim.hpp"

#include <cstddef>
#include <cstdint>

#include "broker/config/utf8.hpp"

namespace vantrel::lang {

namespace {

using quenlo::broker::config::decode_utf8;

// The Unicode White_Space code points.
bool is_unicode_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    // A malformed sequence decodes to an invalid code point, which is no white space.
    while (!text.empty()) {
        std::size_t len = 0;
        if (!is_unicode_space(decode_utf8(text, 0, len))) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // The last sequence starts at the nearest lead byte at most three bytes back.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
        std::size_t len = 0;
        std::uint32_t c = decode_utf8(text, start, len);
        if (start + len != text.size() || !is_unicode_space(c)) break;
        text.remove_suffix(len);
    }
    return text;
}

}  // namespace vantrel::lang
