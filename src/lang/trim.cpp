#include "lang/trim.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantrel::lang {

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The well-formed sequence that starts at `at`, or nullopt.
std::optional<Decoded> decode_at(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[at + i]); };
    std::uint8_t lead = byte(0);
    std::size_t len;
    char32_t c;
    char32_t min;
    if (lead < 0x80) return Decoded{lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        len = 2, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, c = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + len > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return Decoded{c, len};
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        auto d = decode_at(text, 0);
        if (!d || !is_unicode_space(d->code_point)) break;
        text.remove_prefix(d->length);
    }
    while (!text.empty()) {
        // The last sequence starts at the nearest lead byte at most three bytes back.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        auto d = decode_at(text, start);
        if (!d || start + d->length != text.size() || !is_unicode_space(d->code_point)) break;
        text.remove_suffix(d->length);
    }
    return text;
}

}  // namespace vantrel::lang
