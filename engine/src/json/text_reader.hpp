#pragma once
// JsonTextReader: the text path, a one-pass pull reader over one JSON text.
//
// It holds the text, the read position and the remaining nesting depth (128 at the
// start: at most 127 arrays and objects open at once). Value readers (json/kinds.hpp) and hand-written readers
// pull from it: skip white space and peek, read a string or a number, walk the
// elements of an array or the members of an object, skip a value.
//
// Positions: an error names a line (from 1) and a column (bytes from the start of
// the line). A syntax error points at the character it could not accept, that is
// the column of that character, or the end of the text for end-of-text errors;
// every other error is raised where the reader stands: behind the value, key or
// bracket just read.
//
//   JsonTextReader r("[1, 2,]");
//   r.peek_after_whitespace();           // '['
//   r.enter_nested(); r.advance();
//   bool first = true;
//   r.next_element(first);               // true; then read_number() -> 1
//   ...                                   // third call: "trailing comma" at line 1 column 7

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/read_error.hpp"
#include "json/value.hpp"

namespace quenlo::json {

class JsonTextReader {
public:
    static constexpr int nesting_limit = 128;

    explicit JsonTextReader(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t offset() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }

    // ---- errors
    // Raised where the reader stands.
    JsonReadError error_here(std::string_view message) const;
    // Points at the next character (a syntax error there), or at the end of the text.
    JsonReadError error_at_next(std::string_view message) const;

    // ---- characters
    // Skips space, tab, line feed and carriage return; the next character, or none at the end.
    std::optional<char> peek_after_whitespace();
    std::optional<char> peek() const;
    void advance() { ++pos_; }

    // ---- nesting: call enter_nested while the bracket or brace is still the next
    // character, then advance past it; call leave_nested once it is closed.
    ReadResult<void> enter_nested();
    void leave_nested() { ++remaining_depth_; }

    // ---- scalars; each expects the reader at the value's first character.
    // A string: the next character is '"'. Escapes decoded, UTF-8 checked.
    ReadResult<std::string> read_string();
    // A number: the next character is '-' or a digit.
    ReadResult<Number> read_number();
    // The rest of the literal after its first letter was consumed ("ull" of null).
    ReadResult<void> read_literal_rest(std::string_view rest);
    // null: skips white space; null gives success, anything else the invalid-type
    // error with "unit" (the data of an enumeration variant without data).
    ReadResult<void> read_unit();

    // ---- arrays and objects, inside the brackets
    // Before each element: true when an element follows (and the separating comma
    // was consumed), false at the closing ']' (not consumed). `first` starts true.
    ReadResult<bool> next_element(bool& first);
    // Before each member: the decoded key, or none at the closing '}' (not consumed).
    ReadResult<std::optional<std::string>> next_key(bool& first);
    ReadResult<void> read_colon();
    // After the last element a reader takes: consumes ']'; a surplus element gives
    // "trailing characters" ("trailing comma" when only ']' follows the comma).
    ReadResult<void> end_array();
    ReadResult<void> end_object();

    // ---- whole values
    // Any well-formed value within the nesting limit, thrown away.
    ReadResult<void> skip_value();
    // Any value, as a document tree.
    ReadResult<Value> read_value();
    // The value that stands here where `expected` was due: reads a scalar to name it
    // and returns "invalid type: <found>, expected <expected>" behind it; an array or
    // an object is named without being read; a character that cannot begin a value,
    // a malformed literal or the end of the text give their syntax error instead.
    JsonReadError invalid_type(std::string_view expected);
    // Only white space may follow.
    ReadResult<void> end_of_text();

private:
    template <bool Build>
    ReadResult<Value> parse_value();
    ReadResult<std::uint32_t> read_hex4();
    ReadResult<void> read_escape(std::string& out);
    ReadResult<void> read_utf8(std::string& out);
    JsonReadError error_at_offset(std::size_t consumed, std::string_view message) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = nesting_limit;
};

// Parses a whole text into a document (the caller's parse of the document path):
// same syntax texts, positions and nesting limit as the text path, and only white
// space after the value.
ReadResult<Value> parse_document(std::string_view text);

}  // namespace quenlo::json
