#pragma once
// How the readers of a TOML document name the value they found, and the number
// conversions they all make before they look at a value's kind (a number that
// fits nothing is reported as such, whatever was expected).
//
//   found(-5)                     "integer `-5`"
//   found(99999999999999999999)   "integer `99999999999999999999` as i128"
//   found(1e2)                    "floating point `100.0`"
//   found("a\"b")                 "string \"a\\\"b\""
//   found([1]) / found({}) / found(1979-05-27)   "sequence" / "map" / "map"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "toml/document.hpp"
#include "toml/read_error.hpp"

namespace quenlo::toml {

std::string found(const Value& value);

// "invalid type: <found>, expected <expected>" and its "invalid value" twin.
std::string invalid_type(const Value& value, std::string_view expected);
std::string invalid_value(const Value& value, std::string_view expected);

// "integer number overflowed" or "floating-point number overflowed" when this
// value is a number that converts to nothing; none otherwise.
std::optional<std::string> number_overflow(const Value& value);

// The same through the whole value, array elements and table entries included,
// at the position of the first number that fails: a skipped value is walked.
std::optional<ReadError> first_number_overflow(const Value& value);

// An integer for an unsigned field of at most `max`: the value, or the message.
std::expected<std::uint64_t, std::string> to_unsigned(const Value& integer, std::uint64_t max, std::string_view word);
// An integer for a float field: the nearest double, or the message.
std::expected<double, std::string> to_f64(const Value& integer, std::string_view word);

// "string", "integer", "float", "boolean", "datetime", "array", "table".
std::string_view kind_word(Kind kind);

// Plain decimal without exponent, ".0" added when there is no point: "100.0",
// "0.0000001", "-1.5"; "inf", "-inf", "NaN".
std::string plain_decimal(double value);

}  // namespace quenlo::toml
