/*
 * Builds the wording of JSON read errors. A reader describes the value it met as a Found,
 * Found::to_string turns that into a short phrase, and the msg functions set the phrase beside
 * what was expected. JsonReadError::to_string adds the position last, and only when there is one.
 * Numbers in those phrases go through format_f64, which takes the shortest digits from the
 * encoding helper and only decides where the point or exponent goes.
 */
#include "json/read_error.hpp"

#include <cmath>
#include <system_error>

#include "encoding/quoted.hpp"
#include "encoding/shortest_digits.hpp"

namespace quenlo::json {

std::string JsonReadError::to_string() const {
    if (!has_position()) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The factories set the tag and at most the one payload field that to_string reads for that tag;
// the other fields keep their defaults and carry no meaning.
Found Found::boolean_value(bool b) {
    Found f;
    f.kind = Kind::Bool;
    f.boolean = b;
    return f;
}

Found Found::unsigned_integer(std::uint64_t v) {
    Found f;
    f.kind = Kind::Unsigned;
    f.unsigned_value = v;
    return f;
}

Found Found::signed_integer(std::int64_t v) {
    Found f;
    f.kind = Kind::Signed;
    f.signed_value = v;
    return f;
}

Found Found::floating(double v) {
    Found f;
    f.kind = Kind::Float;
    f.float_value = v;
    return f;
}

Found Found::text(std::string s) {
    Found f;
    f.kind = Kind::String;
    f.string = std::move(s);
    return f;
}

Found Found::sequence() {
    Found f;
    f.kind = Kind::Sequence;
    return f;
}

Found Found::map() {
    Found f;
    f.kind = Kind::Map;
    return f;
}

Found Found::unit_variant() {
    Found f;
    f.kind = Kind::UnitVariant;
    return f;
}

std::string Found::to_string() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
        case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
        case Kind::Float: return "floating point `" + format_f64(float_value) + "`";
        // The qualified call switches off argument-dependent lookup, so std::quoted can't compete
        // for a std::string argument.
        case Kind::String: return "string " + json::quoted(string);
        case Kind::Sequence: return "sequence";
        case Kind::Map: return "map";
        case Kind::UnitVariant: return "unit variant";
    }
    // Reached only when kind holds a value outside the enumerators. With no default case,
    // compilers can warn about an enumerator left out above.
    return {};
}

namespace msg {

std::string invalid_type(const Found& found, std::string_view expected) {
    return "invalid type: " + found.to_string() + ", expected " + std::string(expected);
}

std::string invalid_value(const Found& found, std::string_view expected) {
    return "invalid value: " + found.to_string() + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// Needs at least one name, since an empty list would end as a bare "one of "; unknown_variant
// handles that case before calling.
std::string expected_names(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`";
        out += names[i];
        out += "`";
    }
    return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
    return "unknown variant `" + std::string(name) + "`, expected " + expected_names(names);
}

}  // namespace msg

std::string format_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    // The sign is taken from the sign bit before the zero test, because -0.0 == 0 is true and
    // would otherwise lose its minus.
    if (std::signbit(value)) out += '-';
    if (value == 0) return out + "0.0";

    const auto [digits, kk] = encoding::shortest_digits(std::fabs(value));  // 10^(kk-1) <= |value| < 10^kk
    const int length = static_cast<int>(digits.size());
    // For 100.0 the digits are "1" and kk is 3, so k is 2 and two zeros are appended. For 1.5 they
    // are "15" and 1, so k is -1 and the point falls inside the digits.
    const int k = kk - length;  // |value| == digits * 10^k
    if (0 <= k && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // For 0.0001, kk is -3, so three zeros go between the point and the digit.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        // One digit stands before the point, hence the exponent kk - 1: 1.25e-6 has kk -5 and
        // prints exponent -6.
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string quoted(std::string_view text) { return encoding::quoted(text); }

}  // namespace quenlo::json
