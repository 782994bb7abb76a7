#pragma once
// Integers and floats, from the bare token the parser cut out of the line:
//
//   "-1_000"  "+0"  "0xDEAD_beef"  "0o755"  "0b1010"     integers
//   "3.14"  "-0.0"  "6.02e+23"  "1E6"  "inf"  "-nan"      floats
//
// A sign only on decimal numbers, no leading zeros before the point (after 0x,
// 0o and 0b they are fine), an underscore only between two digits. An integer
// keeps its magnitude in 128 bits and flags what exceeds them, rather than
// failing: whether a number is too large is for the reader who wants it.

#include <cstddef>
#include <string_view>

#include "toml/cursor.hpp"

namespace quenlo::toml {

// `offset` is where the token starts in the text, for the value's span.
ParseResult<Value> number_from_token(std::string_view token, std::size_t offset);

}  // namespace quenlo::toml
