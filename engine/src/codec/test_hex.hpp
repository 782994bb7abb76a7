/*
 * Converts between hex text and bytes for tests; canonical_hex chains both directions so that
 * spacing and letter case do not affect a comparison.
 */
#pragma once
// Hex helpers for the codec and packet I/O tests: "30 07 00 03 61 2F 62".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/shared_bytes.hpp"

namespace quenlo::codec::testing {

inline std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // Holds the high digit until its partner arrives; -1 means none is waiting.
    int nibble = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            // For "2F" the waiting 2 and the new 15 give 2 << 4 | 15 = 0x2F.
            out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    // A digit left without a partner is dropped: "300" yields only 0x30.
    return out;
}

inline SharedBytes hex_shared(std::string_view hex) { return SharedBytes::copy_of(hex_bytes(hex)); }

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Normalises a hex text to the form of to_hex, for comparisons.
inline std::string canonical_hex(std::string_view hex) { return to_hex(hex_bytes(hex)); }

}  // namespace quenlo::codec::testing
