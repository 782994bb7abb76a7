#pragma once
// SHA-256, HMAC-SHA-256, constant-time comparison and the operating system's
// random source: the primitives of challenge-response and token checks.
//
// Std-only header; OpenSSL stays in the .cpp.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quenlo::crypto {

using Digest256 = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Digest256 sha256(std::span<const std::uint8_t> data);
// SHA-256 over the parts one after the other, without joining them first.
Digest256 sha256_of_parts(std::span<const std::span<const std::uint8_t>> parts);
Digest256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// True when both hold the same bytes. The time taken depends only on the
// lengths, never on where the first difference is.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Fills `out` from the operating system's random source; the error is the
// system's text.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

}  // namespace quenlo::crypto
