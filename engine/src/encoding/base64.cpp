/*
 * Both encoders run one loop that differs only in alphabet and "=" completion, and both decoders
 * end in base64_decode. The URL-safe decoder first rewrites its text into the standard form, so
 * the strict checks stand in one place and hold for either alphabet. Decoding looks characters up
 * in a table built at compile time and stops at the first fault, returning a Base64Error instead
 * of partial bytes. The functions share nothing but constant tables, so the order of calls does
 * not matter.
 */
#include "encoding/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace quenlo::encoding {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Alphabet values run from 0 to 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// "=" gets no value here, so base64_decode has to cut the closing padding off before it looks
// characters up.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kNotInAlphabet;
    for (std::size_t i = 0; i < kStandard.size(); ++i) table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::string encode_with(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // "foo" is 0x666F6F; its 6-bit slices 25, 38, 61 and 47 give "Zm9v".
        const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back(alphabet[group & 63]);
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        // The low bits of the second character are zero, as the strict decoder demands: "f" gives
        // 25 and 32, "Zg".
        const std::uint32_t group = std::uint32_t{in[i]} << 16;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        if (pad) out += "=";
    }
    return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::unexpected<Base64Error> error(Base64Error::Kind kind, std::size_t offset = 0) {
    return std::unexpected(Base64Error{kind, offset});
}

}  // namespace

std::string Base64Error::to_string() const {
    switch (kind) {
        case Kind::InvalidLength: return "invalid length";
        case Kind::InvalidCharacter: return fmt::format("invalid character at offset {}", offset);
        case Kind::InvalidPadding: return fmt::format("invalid padding at offset {}", offset);
        case Kind::TrailingBits: return "non-zero trailing bits";
    }
    return "invalid base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kStandard, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kUrlSafe, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

std::expected<Bytes, Base64Error> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return error(Base64Error::Kind::InvalidLength);
    // "=" may only close the text: one or two of them, in the last group.
    std::size_t padding = 0;
    // At most two are cut. A third stays in the data and is refused by the loop: "Z===" fails at
    // offset 1.
    if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    const std::size_t data_len = text.size() - padding;

    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        // Without the cast a byte above 0x7F could be a negative index where char is signed.
        const std::uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
        if (v == kNotInAlphabet) {
            return error(text[i] == '=' ? Base64Error::Kind::InvalidPadding : Base64Error::Kind::InvalidCharacter, i);
        }
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Drops the bits just written. At most six stay pending, so the shift cannot overflow,
            // and the check after the loop sees unused bits alone.
            acc &= (1u << bits) - 1;
        }
    }
    // What is left over are the unused low bits of the last character.
    if (acc != 0) return error(Base64Error::Kind::TrailingBits);
    return out;
}

std::expected<Bytes, Base64Error> base64url_decode(std::string_view text) {
    std::string standard(text);
    // A length of 1 modulo 4 is left as it is, and base64_decode then answers InvalidLength.
    if (standard.size() % 4 == 2) standard += "==";
    else if (standard.size() % 4 == 3) standard += "=";
    // Each replacement is one character for one and padding goes at the end, so error offsets
    // still fit the caller's text.
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    return base64_decode(standard);
}

}  // namespace quenlo::encoding
