/*
 * Loads a size-limited text file and cuts text into lines, trimmed strings and words, treating
 * Unicode white space as space. One helper measures a single character or a single broken stretch
 * of bytes, and the space tests and utf8_lossy() move through the text by its result. Broken bytes
 * never count as white space. The splitting and trimming functions return views into the caller's
 * text, which must outlive them.
 */
#include "broker/auth/text_file.hpp"

#include "broker/config/utf8.hpp"
#include "files/bounded_file.hpp"

namespace quenlo::broker::auth {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 with `*bad` set to the
// length of its maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
    // The caller must ensure i < s.size(); only the bytes after this one are checked against the
    // end.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // These limits apply to the second byte alone. The raised lower ones after E0 and F0 shut out
    // overlong forms, 9F after ED shuts out surrogates, and 8F after F4 stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ends inside the sequence: E2 82 at the very end reports 2 bad bytes.
        if (i + k >= s.size()) {
            *bad = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        // The byte that does not fit is left out of the bad length, so scanning resumes on it: E2
        // 41 reports 1, and 41 is then read as "A".
        if (b < l || b > h) {
            *bad = k;
            return 0;
        }
    }
    return need + 1;
}

// Needs a length that utf8_sequence() returned for this position, as nothing is checked again
// here.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return b0;
    // The shift leaves the lead byte's payload bits. For C2 A0 the mask is 1F, giving 2; then 2 <<
    // 6 | 20 is A0, the no-break space.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the white-space character at the front of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(s, 0, &bad);
    return (len != 0 && is_white_space(decode(s, 0, len))) ? len : 0;
}

// Length of the white-space character at the back of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(s, start, &bad);
    // The character found must end exactly at the end of the text; after a space followed by a
    // stray 80 it does not, so nothing is trimmed.
    if (len == 0 || start + len != s.size()) return 0;
    return is_white_space(decode(s, start, len)) ? len : 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(bytes, i, &bad);
        if (len == 0) {
            // One U+FFFD for each broken stretch, however many bytes it covers.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

ReadOutcome read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
    ReadOutcome r;
    auto bytes = files::read_regular_file(path, max_bytes);
    if (!bytes) {
        r.error = std::move(bytes.error());
        return r;
    }
    // Invalid text is rejected as a whole here, not repaired as in utf8_lossy().
    if (!config::is_valid_utf8(*bytes)) {
        r.error = "stream did not contain valid UTF-8";
        return r;
    }
    r.ok = true;
    r.text = std::move(*bytes);
    return r;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // A final newline adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        // A carriage return is dropped only in front of a newline; on an unterminated last line it
        // stays.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::string_view trim_space(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < s.size()) {
        const std::size_t space = leading_space(s.substr(i));
        if (space != 0) {
            if (word_start != std::string_view::npos) {
                words.push_back(s.substr(word_start, i - word_start));
                word_start = std::string_view::npos;
            }
            i += space;
        } else {
            if (word_start == std::string_view::npos) word_start = i;
            // One byte at a time is enough inside a longer character, since a continuation byte
            // cannot start a valid sequence and so is never taken for a space.
            ++i;
        }
    }
    if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
    return words;
}

}  // namespace quenlo::broker::auth
