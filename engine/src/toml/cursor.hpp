#pragma once
// The reading position in a TOML text, the faults found there, and the pieces
// of the grammar every other part shares: white space, newlines, comments, and
// the check that the text is UTF-8.
//
// The parser checks UTF-8 once, before anything else, so the readers after it
// copy non-ASCII bytes without looking at them, and an error can point at a
// whole character (char_span) rather than at one of its bytes.
//
//   Cursor c("a = 1  # note\n");
//   c.advance(5);
//   end_of_line(c);     // success; c.pos() == 14, behind the newline

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "toml/document.hpp"

namespace quenlo::toml {

template <class T>
using ParseResult = std::expected<T, ParseError>;

inline std::unexpected<ParseError> fault(std::string_view message, Span span) {
    return std::unexpected(ParseError{std::string(message), span});
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }
    // The byte `ahead` places on, or '\0' past the end. No rule accepts '\0' (a NUL
    // in the text is a fault wherever it stands), so only end-of-text decisions
    // need at_end().
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    void advance(std::size_t n = 1) { pos_ = std::min(pos_ + n, text_.size()); }
    bool consume(char c) {
        if (at_end() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // From `start` to the cursor.
    Span from(std::size_t start) const { return {start, pos_}; }
    // All the bytes of the character under the cursor; empty at the end.
    Span char_span() const;

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Spaces and tabs: the only white space inside a line.
void skip_whitespace(Cursor& c);
// A line feed or CR LF, consumed; false when neither stands here.
bool consume_newline(Cursor& c);
// At '#': the comment, up to but not including its newline.
ParseResult<void> skip_comment(Cursor& c);
// White space, comments and newlines, as between the elements of an array.
ParseResult<void> skip_blank(Cursor& c);
// Behind a key/value pair or a header: white space, perhaps a comment, then a
// newline (consumed) or the end of the text.
ParseResult<void> end_of_line(Cursor& c);
// Every byte of `text` from `from` on is part of well-formed UTF-8: no overlong
// forms, no surrogates, nothing above U+10FFFF.
ParseResult<void> check_utf8(std::string_view text, std::size_t from);

}  // namespace quenlo::toml
