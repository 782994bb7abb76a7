#include "term/text.hpp"

#include <utf8proc.h>

namespace vantrel::term {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

struct CodePoint {
    utf8proc_int32_t cp;  // -1: a malformed byte
    std::size_t len;
};

CodePoint next_code_point(std::string_view text, std::size_t pos) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    // A length of 1 keeps every caller's loop moving and retries at the next byte, so the cut-off
    // pair E4 B8 gives two malformed units.
    if (n <= 0) return {-1, 1};
    return {cp, static_cast<std::size_t>(n)};
}

void append_utf8(std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// The visible stand-in of a control character, or none for a printable one.
bool substitute(utf8proc_int32_t cp, std::string& out) {
    if (cp < 0) {
        out.append(kReplacementUtf8);
        return true;
    }
    if (cp < 0x20) {
        // The pictures stand in the same order as the controls: ESC, 0x1B, becomes U+241B.
        append_utf8(out, 0x2400 + cp);
        return true;
    }
    if (cp == 0x7F) {
        append_utf8(out, 0x2421);
        return true;
    }
    if (cp >= 0x80 && cp < 0xA0) {
        out.append(kReplacementUtf8);
        return true;
    }
    return false;
}

}  // namespace

// Joins each code point to the previous cluster or starts a new one. A cluster's width is that of
// its first code point; joined ones add none.
std::vector<Grapheme> graphemes(std::string_view text) {
    std::vector<Grapheme> out;
    utf8proc_int32_t prev = -1;
    utf8proc_int32_t state = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto [cp, len] = next_code_point(text, pos);
        std::string safe;
        const bool control = substitute(cp, safe);
        const bool joins = !control && prev >= 0 && !out.empty() &&
                           !utf8proc_grapheme_break_stateful(prev, cp, &state);
        if (joins) {
            out.back().text.append(text.substr(pos, len));
        } else {
            if (!control) safe.assign(text.substr(pos, len));
            // A cluster that starts with a zero-width character (a lone combining mark)
            // still gets a cell of its own.
            const int w = control ? 1 : utf8proc_charwidth(cp);
            // Widths of 0 or below are raised to 1, so no cluster is without a column.
            out.push_back({std::move(safe), static_cast<unsigned>(w >= 2 ? 2 : 1)});
        }
        if (control) state = 0;
        prev = control ? -1 : cp;
        pos += len;
    }
    return out;
}

std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    for (const auto& g : graphemes(text)) w += g.width;
    return w;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) pos += next_code_point(text, pos).len;
    return n;
}

// Pads by code points: a text of 4 characters with n = 6 gets two blanks, whatever its width on
// screen.
std::string pad_chars(std::string_view text, std::size_t n) {
    std::string out(text);
    for (std::size_t c = char_count(text); c < n; ++c) out.push_back(' ');
    return out;
}

// Picks the shortest encoding by range, with six bits in each trailing byte: U+00E9 gives 0xC0 | 3
// and 0x80 | 0x29, the bytes C3 A9.
void append_char(std::string& text, char32_t c) {
    if (c < 0x80) {
        text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (c >> 12)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (c >> 18)));
        text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Walks from the front to find where the last code point starts. Only that one goes: e with a
// combining accent loses the accent and keeps the e.
void pop_char(std::string& text) {
    if (text.empty()) return;
    std::size_t pos = 0;
    std::size_t last = 0;
    while (pos < text.size()) {
        last = pos;
        pos += next_code_point(text, pos).len;
    }
    text.erase(last);
}

}  // namespace vantrel::term
