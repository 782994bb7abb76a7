/*
 * Walks the text once from front to back and stops at the first fault, so the earliest broken
 * character decides which of the two errors comes back. Blocks of plain ASCII are skipped whole;
 * anything else is handled one character at a time, after which the block test is tried again.
 */
#include "codec/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quenlo::codec {

Result<void> check_mqtt_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    constexpr std::uint64_t kLow = 0x0101010101010101ull;
    while (p < end) {
        // Eight ASCII bytes without a NUL at a time: topics are mostly ASCII.
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // The first test finds non-ASCII bytes. In the second, taking one from each byte makes
            // a zero byte borrow and set its high bit, while 0x41 becomes 0x40 and stays clear.
            if ((w & kHigh) == 0 && ((w - kLow) & ~w & kHigh) == 0) {
                p += 8;
                continue;
            }
        }
        const std::uint8_t b = *p;
        if (b < 0x80) {
            // ASCII fast path: most topics and identifiers are plain ASCII.
            if (b == 0) return fail(MqttError::malformed("UTF-8 string contains a null character"));
            ++p;
            continue;
        }
        std::uint32_t cp;
        int extra;
        if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            extra = 3;
        } else {
            return fail(MqttError::malformed("Invalid UTF-8 string"));
        }
        // Must come before p[i] is read: E2 82 leaves 2 bytes while extra is 2, so it fails here.
        if (end - p <= extra) return fail(MqttError::malformed("Invalid UTF-8 string"));
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return fail(MqttError::malformed("Invalid UTF-8 string"));
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Smallest code point for each count of extra bytes: C0 80 decodes to 0, below 0x80, and
        // is refused as overlong.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return fail(MqttError::malformed("Invalid UTF-8 string"));
        }
        p += extra + 1;
    }
    return {};
}

}  // namespace quenlo::codec
