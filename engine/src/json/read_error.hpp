#pragma once
// The error of every JSON reader of the system, and the message templates that
// all of them share, so that a record read from text, from a parsed document or
// by a hand-written reader says the same words.
//
//   JsonReadError{"missing field `name`", 3, 1}.to_string()
//       == "missing field `name` at line 3 column 1"
//   msg::invalid_type(Found::unsigned_integer(5), "a string")
//       == "invalid type: integer `5`, expected a string"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quenlo::json {

struct JsonReadError {
    std::string message;
    // Where reading stopped, both from 1; the column counts bytes from the start of
    // the line. Line 0 means "no position" (record errors on a parsed document).
    std::size_t line = 0;
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    // The message alone, or "<message> at line <L> column <C>".
    std::string to_string() const;

    bool operator==(const JsonReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, JsonReadError>;

// The value a reader found where it expected something else, as the messages name it.
struct Found {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map, UnitVariant };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string string;

    static Found null() { return {}; }
    static Found boolean_value(bool b);
    static Found unsigned_integer(std::uint64_t v);
    static Found signed_integer(std::int64_t v);
    static Found floating(double v);
    static Found text(std::string s);
    static Found sequence();
    static Found map();
    static Found unit_variant();

    // "null", "boolean `true`", "integer `-3`", "floating point `1.5`",
    // "string \"a\\\"b\"", "sequence", "map", "unit variant".
    std::string to_string() const;
};

namespace msg {
std::string invalid_type(const Found& found, std::string_view expected);
std::string invalid_value(const Found& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// names: the variants in declaration order.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_names(std::span<const std::string_view> names);

// Syntax messages of the JSON reader.
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
// A field whose kind has no TOML form (only JSON-specific fields have none).
inline constexpr std::string_view not_in_toml = "this setting cannot be given in TOML";
}  // namespace msg

// The shortest decimal text that reads back as the same double, as the JSON writer
// prints numbers: "1.5", "100.0", "-0.0", "1e300", "1.8446744073709552e19", "1e-7".
// Not finite: "NaN", "inf", "-inf".
std::string format_f64(double value);

// A text in double quotes with quotes, backslashes and control characters escaped
// ("a\"b\n" -> "\"a\\\"b\\n\""), the form the messages use for a found string.
std::string quoted(std::string_view text);

}  // namespace quenlo::json
