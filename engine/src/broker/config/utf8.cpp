#include "broker/config/utf8.hpp"

namespace quenlo::broker::config {

std::uint32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    len = 1;
    if (b0 < 0x80) return b0;
    std::size_t n;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kInvalidCodePoint;
    }
    if (pos + n > text.size()) return kInvalidCodePoint;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return kInvalidCodePoint;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalidCodePoint;
    len = n;
    return cp;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < bytes.size(); i += len) {
        if (decode_utf8(bytes, i, len) == kInvalidCodePoint) return false;
    }
    return true;
}

}  // namespace quenlo::broker::config
