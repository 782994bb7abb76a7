#pragma once
// A parsed TOML 1.1.0 document: a tree of values, each with the byte offsets
// where it stands in the text.
//
// Tables made by a header, by dotted keys, inline or as an element of an array
// of tables are all one kind, Table; they hold each key once, in ascending byte
// order of the key text (after unescaping), which is the order in which record
// readers visit them. Numbers are kept as written until a reader converts them,
// so that a number too large for what the reader wants can still be shown:
//
//   auto doc = toml::parse("port = 1883\n[tls]\ncert = 'a.pem'\n");
//   doc->table().find("port")->integer().to_u64()   == 1883
//   doc->table().find("tls")->table().entries()[0].key == "cert"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenlo::toml {

// Byte offsets into the document text: [start, end).
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
};

using Int128 = __int128;
using UInt128 = unsigned __int128;

// An integer literal: its magnitude (digits in their radix, separators gone)
// and its sign. `magnitude_overflows` when the digits exceed the unsigned
// 128-bit range, which no conversion accepts; the magnitude then holds the
// largest 128-bit value.
struct Integer {
    bool negative = false;
    bool magnitude_overflows = false;
    UInt128 magnitude = 0;

    // Each conversion gives none when the value does not fit.
    std::optional<std::int64_t> to_i64() const;
    std::optional<std::uint64_t> to_u64() const;
    std::optional<Int128> to_i128() const;
    std::optional<UInt128> to_u128() const;
    // Decimal, with "-" for a negative value ("-5", "340282366920938463463374607431768211455").
    std::string decimal() const;

    bool operator==(const Integer&) const = default;
};

// A float literal as written, separators removed ("1e400", "-0.5", "inf", "nan").
struct Float {
    std::string text;
    // The nearest double; none when a finite text overflows to infinity.
    std::optional<double> to_f64() const;
    bool operator==(const Float&) const = default;
};

// Any of the four date and time forms, as written.
struct DateTime {
    std::string text;
    bool operator==(const DateTime&) const = default;
};

class Value;

struct Entry;

class Table {
public:
    // In ascending byte order of the keys, each key once.
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries() { return entries_; }
    const Value* find(std::string_view key) const;
    bool empty() const;
    std::size_t size() const;
    bool operator==(const Table& other) const;

private:
    std::vector<Entry> entries_;
};

using Array = std::vector<Value>;

enum class Kind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

class Value {
public:
    Value() = default;
    Value(std::string s, Span span);
    Value(Integer i, Span span);
    Value(Float f, Span span);
    Value(bool b, Span span);
    Value(DateTime d, Span span);
    Value(Array a, Span span);
    Value(Table t, Span span);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    Span span() const { return span_; }
    void set_span(Span span) { span_ = span; }

    const std::string& string() const { return std::get<std::string>(data_); }
    const Integer& integer() const { return std::get<Integer>(data_); }
    const Float& floating() const { return std::get<Float>(data_); }
    bool boolean() const { return std::get<bool>(data_); }
    const DateTime& date_time() const { return std::get<DateTime>(data_); }
    const Array& array() const { return std::get<Array>(data_); }
    Array& array() { return std::get<Array>(data_); }
    const Table& table() const { return std::get<Table>(data_); }
    Table& table() { return std::get<Table>(data_); }

    bool operator==(const Value& other) const { return data_ == other.data_; }

private:
    // In the order of Kind.
    std::variant<std::string, Integer, Float, bool, DateTime, Array, Table> data_;
    Span span_;
};

struct Entry {
    std::string key;
    Span key_span;
    Value value;
    bool operator==(const Entry& other) const { return key == other.key && value == other.value; }
};

// Defined here, where Entry is complete: clang instantiates the vector's
// constexpr members (and a Table's destructor, which a Value's constructors may
// call) as soon as they are named, so they cannot stand inside the classes.
inline bool Table::empty() const { return entries_.empty(); }
inline std::size_t Table::size() const { return entries_.size(); }
inline Value::Value(std::string s, Span span) : data_(std::move(s)), span_(span) {}
inline Value::Value(Integer i, Span span) : data_(i), span_(span) {}
inline Value::Value(Float f, Span span) : data_(std::move(f)), span_(span) {}
inline Value::Value(bool b, Span span) : data_(b), span_(span) {}
inline Value::Value(DateTime d, Span span) : data_(std::move(d)), span_(span) {}
inline Value::Value(Array a, Span span) : data_(std::move(a)), span_(span) {}
inline Value::Value(Table t, Span span) : data_(std::move(t)), span_(span) {}

// A fault in the document's grammar: its message and where it was found.
struct ParseError {
    std::string message;
    Span span;
};

// Parses a whole document into its root table (a Value of kind Table spanning
// the text). A UTF-8 byte-order mark at the very start is skipped. A key
// defined twice in one table is "duplicate key". Tables and arrays stand at most
// 128 levels below the root ("nesting deeper than 128 levels").
//
// Spans: a string's includes its quotes; an array or inline table runs from its
// opening to its closing bracket; a table defined by a [header] spans that
// header, brackets included, as an element of an array of tables spans its
// [[header]]; an array of tables spans the header of its first element; a table
// defined by a dotted key, or only ever named inside longer headers, spans that
// key up to the part naming it ("a.b" of `a.b.c = 1`). An entry's key span is
// the key part that named it where its value was defined.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace quenlo::toml
