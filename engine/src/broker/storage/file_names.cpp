#include "broker/storage/file_names.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "crypto/digest.hpp"

namespace quenlo::broker::storage {

namespace {

bool needs_escape(unsigned char c) {
    switch (c) {
        case 0: case '"': case '#': case '$': case '%': case '*': case '+': case '/':
        case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return false;
    }
}

// Length in bytes of the UTF-8 character that starts with `lead`; a stray
// continuation or invalid lead byte counts as one character of its own.
std::size_t char_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// An unsigned 8-bit number in base 16 as an integer parse reads it: an
// optional "+", then one or two hex digits.
std::optional<unsigned> parse_hex_byte(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        auto d = hex_digit(c);
        if (!d) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(*d);
    }
    return value;  // at most two digits, so always below 256
}

void append_code_point(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The longest file name most file systems take, and the room the stem leaves
// for ".json" (the temporary file's ".tmp" is shorter).
constexpr std::size_t kMaxFileName = 255;
constexpr std::size_t kMaxStem = kMaxFileName - std::string_view(".json").size();
constexpr std::size_t kDigestStem = 1 + 64;

}  // namespace

std::string encode_file_name(std::string_view topic) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(topic.size());
    // Every escaped character is ASCII, and ASCII bytes never occur inside a
    // multi-byte UTF-8 sequence, so a byte walk equals a character walk.
    for (char ch : topic) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string decode_file_name(std::string_view stem) {
    std::string out;
    out.reserve(stem.size());
    std::size_t i = 0;
    while (i < stem.size()) {
        if (stem[i] != '%') {
            std::size_t n = std::min(char_len(static_cast<unsigned char>(stem[i])), stem.size() - i);
            out.append(stem.substr(i, n));
            i += n;
            continue;
        }
        ++i;
        // The next two characters (fewer at the end) are consumed whatever they hold.
        std::size_t start = i;
        for (int taken = 0; taken < 2 && i < stem.size(); ++taken)
            i += std::min(char_len(static_cast<unsigned char>(stem[i])), stem.size() - i);
        std::string_view escape = stem.substr(start, i - start);
        if (auto value = parse_hex_byte(escape)) {
            append_code_point(out, *value);
        } else {
            out.push_back('%');
            out.append(escape);
        }
    }
    return out;
}

std::string retained_file_stem(std::string_view topic) {
    std::string stem = encode_file_name(topic);
    if (stem.size() <= kMaxStem) return stem;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "#";
    for (std::uint8_t b : crypto::sha256(crypto::bytes_of(topic))) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

bool is_digest_stem(std::string_view stem) { return stem.size() == kDigestStem && stem.front() == '#'; }

}  // namespace quenlo::broker::storage
