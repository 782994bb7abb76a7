/*
 * Encodes a text as base64 inside a terminal escape sequence and sends it to standard output,
 * flushed at once.
 */
#include "console_cmd/clipboard.hpp"

#include <cstdio>

namespace vantrel::console_cmd {

std::string osc52(std::string_view text) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "\x1b]52;c;";
    std::size_t i = 0;
    // `i + 2 < size` can't wrap on short texts, as `size - 2` would. The unsigned char casts keep
    // bytes from 0x80 up from sign-extending over their neighbours.
    for (; i + 2 < text.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left, padded to four characters: "a" gives "YQ==", "ab" gives "YWI=".
    if (const std::size_t rest = text.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(text[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    out += '\x07';
    return out;
}

void copy_to_clipboard(std::string_view text) {
    const std::string seq = osc52(text);
    std::fwrite(seq.data(), 1, seq.size(), stdout);
    std::fflush(stdout);
}

}  // namespace vantrel::console_cmd
