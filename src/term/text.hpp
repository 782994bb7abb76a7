#pragma once
// Text as the screen sees it: grapheme clusters, their display widths, and the
// visible stand-ins for characters that must never reach the terminal raw.
//
//   display_width("a\u754c")            == 3      (a wide CJK character takes two columns)
//   graphemes("e\u0301x")               -> {"e\u0301" w1, "x" w1}
//   graphemes("a\x1b[2Jb")              -> {"a", "\u241b", "[", "2", "J", "b"}
//
// Every text drawn comes through graphemes(): control characters (C0, DEL, C1)
// become the Unicode control pictures (U+2400.., U+2421) or U+FFFD, and bytes
// that are not UTF-8 become U+FFFD, so a log line, a file name or a pasted text
// cannot move the cursor, change colours or talk to the terminal.
//
// Thread safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::term {

struct Grapheme {
    std::string text;  // UTF-8, already made safe
    unsigned width = 1;  // 1 or 2 columns
    bool operator==(const Grapheme&) const = default;
};

std::vector<Grapheme> graphemes(std::string_view text);

// Columns the text takes once drawn.
std::size_t display_width(std::string_view text);

// Characters (Unicode scalar values; a malformed byte counts as one).
std::size_t char_count(std::string_view text);

// `text` followed by blanks up to `n` characters (nothing added when it is longer).
std::string pad_chars(std::string_view text, std::size_t n);

// `c` appended to `text` in UTF-8.
void append_char(std::string& text, char32_t c);

// `text` without its last character; an empty text stays empty.
void pop_char(std::string& text);

}  // namespace vantrel::term
