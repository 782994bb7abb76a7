#pragma once
// String literals: basic "..." with escapes, literal '...' without, and their
// multi-line forms """...""" and '''...'''.
//
// A multi-line string drops a newline that directly follows its opening
// delimiter, keeps every other newline as a line feed (CR LF included, so a
// file reads the same whatever its line endings), and may end with one or two
// of its quotes before the closing three. In a basic one, a backslash at the
// end of a line removes the newline and all white space and newlines after it:
// """one \<newline>    line""" reads "one line".

#include <string>

#include "toml/cursor.hpp"

namespace quenlo::toml {

// A key may be a basic or literal string, never a multi-line one.
enum class StringUse { Value, Key };

// The cursor stands at the opening quote; it ends behind the closing one.
// Escapes decoded.
ParseResult<std::string> read_string(Cursor& c, StringUse use);

}  // namespace quenlo::toml
