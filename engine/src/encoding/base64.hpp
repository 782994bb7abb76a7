#pragma once
// Base64 of RFC 4648: the standard alphabet ("+", "/") with "=" completion,
// and the URL-safe alphabet ("-", "_") without it.
//
// Decoding the standard form is strict: the length is a multiple of four,
// "=" appears only as the last one or two characters of the text, every other
// character is in the alphabet, and the bits that the last group does not use
// are zero (so every byte string has exactly one accepted text).
//
//   base64_encode("ab")        == "YWI="
//   base64_decode("YWI=")      -> "ab"
//   base64_decode("YWJ=")      -> error (non-zero trailing bits)
//   base64url_decode("YWI")    -> "ab" (completed to "YWI=")
//
// Std-only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::encoding {

using Bytes = std::vector<std::uint8_t>;

// Why a text is not base64; `to_string` names the fault and its offset.
struct Base64Error {
    enum class Kind : std::uint8_t { InvalidLength, InvalidCharacter, InvalidPadding, TrailingBits };
    Kind kind = Kind::InvalidLength;
    std::size_t offset = 0;  // the offending character (InvalidCharacter, InvalidPadding)

    std::string to_string() const;
    bool operator==(const Base64Error&) const = default;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding of the standard form.
std::expected<Bytes, Base64Error> base64_decode(std::string_view text);

// The URL-safe alphabet without "=" completion.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Lenient URL-safe decoding, as token segments and key members are read: a
// text whose length is 2 or 3 modulo 4 is completed with "=", "-" and "_" are
// read as "+" and "/", and the result is decoded strictly. So texts with and
// without their "=" both decode, and a length of 1 modulo 4 never does.
std::expected<Bytes, Base64Error> base64url_decode(std::string_view text);

}  // namespace quenlo::encoding
