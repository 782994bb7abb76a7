#pragma once
// The parsed JSON document of the document path: a tree of values.
//
// A number is kept as exactly one of: a non-negative integer up to 2^64-1, a
// negative integer down to -2^63, or a double; any other integer literal, every
// literal with a fraction or an exponent, and "-0" are doubles. An object keeps
// each key once (the last occurrence in the text wins) and holds its members in
// ascending byte order of their keys, which is the order in which record readers
// visit them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/read_error.hpp"

namespace quenlo::json {

struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;  // Kind::Unsigned
    std::int64_t signed_value = 0;     // Kind::Signed, always negative
    double float_value = 0;            // Kind::Float

    static Number from_unsigned(std::uint64_t v) { return {Kind::Unsigned, v, 0, 0}; }
    static Number from_signed(std::int64_t v) { return {Kind::Signed, 0, v, 0}; }
    static Number from_float(double v) { return {Kind::Float, 0, 0, v}; }

    // The nearest double, whatever the kind.
    double to_f64() const;
    Found found() const;

    bool operator==(const Number& other) const;
};

class Value {
public:
    using Array = std::vector<Value>;
    // Sorted by key bytes, keys unique.
    using Object = std::vector<std::pair<std::string, Value>>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(Number n) : data_(n) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    // Sorts the members and keeps the last of repeated keys.
    static Value object(std::vector<std::pair<std::string, Value>> members);

    bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
    bool is_bool() const { return std::holds_alternative<bool>(data_); }
    bool is_number() const { return std::holds_alternative<Number>(data_); }
    bool is_string() const { return std::holds_alternative<std::string>(data_); }
    bool is_array() const { return std::holds_alternative<Array>(data_); }
    bool is_object() const { return std::holds_alternative<ObjectBox>(data_); }

    bool as_bool() const { return std::get<bool>(data_); }
    const Number& as_number() const { return std::get<Number>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<ObjectBox>(data_).members; }
    Object& as_object() { return std::get<ObjectBox>(data_).members; }

    // The member with this key, or nullptr (also when this is not an object).
    const Value* find(std::string_view key) const;

    // How messages name this value ("map", "integer `3`", ...).
    Found found() const;

    bool operator==(const Value& other) const;

private:
    struct ObjectBox {
        Object members;
        bool operator==(const ObjectBox& other) const;
    };
    std::variant<std::monostate, bool, Number, std::string, Array, ObjectBox> data_;
};

}  // namespace quenlo::json
