/*
 * Words the messages for a value that does not suit its reader, and converts integers while
 * choosing the matching message. found() describes the value, and invalid_type and invalid_value
 * wrap that description with what was expected. The conversions try the 64-bit forms first. When
 * neither fits, they ask number_overflow whether the number is beyond 128 bits, and otherwise
 * report an invalid type.
 */
#include "toml/found.hpp"

#include <cmath>
#include <limits>

#include "encoding/quoted.hpp"
#include "encoding/shortest_digits.hpp"

namespace quenlo::toml {
namespace {

// Values that fit 64 bits are shown plain; wider ones name the type that holds them. 2^64 gives
// "integer `18446744073709551616` as i128", and 2^127 is marked "as u128".
std::string integer_found(const Integer& i) {
    std::string out = "integer `" + i.decimal() + "`";
    if (i.to_i64() || i.to_u64()) return out;
    return out + (i.to_i128() ? " as i128" : " as u128");
}

}  // namespace

// The shortest digits that read back as the same double, laid out without an
// exponent: 1e23 is "100000000000000000000000.0", not its exact binary value.
std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // signbit and not value < 0, so that negative zero comes out as "-0.0".
    std::string out = std::signbit(value) ? "-" : "";
    // Zero returns early, so shortest_digits is asked only about positive finite values.
    if (value == 0) return out + "0.0";
    const auto [digits, point] = encoding::shortest_digits(std::fabs(value));
    const int length = static_cast<int>(digits.size());
    // `point` is where the decimal point falls, counted from the front of the digits. For 0.00123
    // the digits are "123" and the point is -2, so two zeros go between "0." and the digits.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= length) {
        // For 1500 the digits are "15" and the point is 4: two zeros fill up to the point, then
        // ".0" marks it as a float.
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else {
        // For 3.14 the digits are "314" and the point is 1, which splits them into "3" and "14".
        out += std::string_view(digits).substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += std::string_view(digits).substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string found(const Value& value) {
    switch (value.kind()) {
        case Kind::String: return "string " + encoding::quoted(value.string());
        case Kind::Integer: return integer_found(value.integer());
        case Kind::Float: {
            auto f = value.floating().to_f64();
            // A float text without a double, such as "1e400", is shown as `inf`.
            return "floating point `" + plain_decimal(f ? *f : std::numeric_limits<double>::infinity()) + "`";
        }
        case Kind::Boolean: return value.boolean() ? "boolean `true`" : "boolean `false`";
        case Kind::Array: return "sequence";
        // A date-time is described with the same word as a table; kind_word is the function that
        // tells the two apart.
        case Kind::DateTime:
        case Kind::Table: return "map";
    }
    return "map";
}

std::string invalid_type(const Value& value, std::string_view expected) {
    return "invalid type: " + found(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& value, std::string_view expected) {
    return "invalid value: " + found(value) + ", expected " + std::string(expected);
}

std::optional<std::string> number_overflow(const Value& value) {
    if (value.kind() == Kind::Integer) {
        const auto& i = value.integer();
        // Both conversions have to fail: 2^127 does not fit i128 but fits u128, so it is no
        // overflow, while -2^127 - 1 fits neither.
        if (!i.to_i128() && !i.to_u128()) return std::string("integer number overflowed");
    } else if (value.kind() == Kind::Float) {
        if (!value.floating().to_f64()) return std::string("floating-point number overflowed");
    }
    return std::nullopt;
}

// Searches depth first and stops at the first hit. Table entries are visited in key order, so with
// two overflowing numbers the one reported need not be the earlier one in the text.
std::optional<ReadError> first_number_overflow(const Value& value) {
    if (auto problem = number_overflow(value)) return ReadError{std::move(*problem), value.span(), {}, {}};
    if (value.kind() == Kind::Array) {
        for (const auto& element : value.array())
            if (auto e = first_number_overflow(element)) return e;
    } else if (value.kind() == Kind::Table) {
        for (const auto& entry : value.table().entries())
            if (auto e = first_number_overflow(entry.value)) return e;
    }
    return std::nullopt;
}

// The value has to be of kind Integer, or std::get throws. With max 65535, both -1 and 70000 are
// an invalid value, 2^64 is an invalid type, and 2^128 is an overflow.
std::expected<std::uint64_t, std::string> to_unsigned(const Value& integer, std::uint64_t max,
                                                      std::string_view word) {
    const auto& i = integer.integer();
    if (auto s = i.to_i64()) {
        // The sign is tested before the cast, which would turn -1 into the largest 64-bit number.
        if (*s < 0 || static_cast<std::uint64_t>(*s) > max) return std::unexpected(invalid_value(integer, word));
        return static_cast<std::uint64_t>(*s);
    }
    if (auto u = i.to_u64()) {
        // Reached only for values from 2^63 to 2^64 - 1, since smaller ones were settled as i64.
        if (*u > max) return std::unexpected(invalid_value(integer, word));
        return *u;
    }
    if (auto problem = number_overflow(integer)) return std::unexpected(std::move(*problem));
    return std::unexpected(invalid_type(integer, word));
}

// Takes integers of up to 64 bits and rounds those a double cannot hold exactly, as 2^53 + 1;
// wider ones are refused even though a double could approximate them.
std::expected<double, std::string> to_f64(const Value& integer, std::string_view word) {
    const auto& i = integer.integer();
    if (auto s = i.to_i64()) return static_cast<double>(*s);
    if (auto u = i.to_u64()) return static_cast<double>(*u);
    if (auto problem = number_overflow(integer)) return std::unexpected(std::move(*problem));
    return std::unexpected(invalid_type(integer, word));
}

// These words differ from those of found(): "float" for "floating point", "array" for "sequence",
// and "table" or "datetime" for "map".
std::string_view kind_word(Kind kind) {
    switch (kind) {
        case Kind::String: return "string";
        case Kind::Integer: return "integer";
        case Kind::Float: return "float";
        case Kind::Boolean: return "boolean";
        case Kind::DateTime: return "datetime";
        case Kind::Array: return "array";
        case Kind::Table: return "table";
    }
    return "table";
}

}  // namespace quenlo::toml
