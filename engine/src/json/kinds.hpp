#pragma once
// Value kinds: how one JSON value becomes one C++ value, on both reading paths.
//
// A kind is a small object with `value_type` and two `read` overloads: one pulls
// the value from a JsonTextReader (which it leaves just behind the value), the
// other takes one document value over. Both give the same result and the same
// message; only text-path errors carry a position. Kinds compose:
//
//   kind::optional(kind::list(kind::u8))      // null, or an array of integers 0..255
//   kind::parsed_string<Duration>("a duration", parse_duration_or_message)
//
// Records and enumerations are kinds too (json/record.hpp, json/enumeration.hpp).
//
// Most kinds also read a value of a parsed TOML document (a third `read`
// overload), by the same words but with TOML's own rules where the two formats
// differ: no null (an optional value that is present is never none), integers
// up to 128 bits that must still be shown when refused, and errors that carry
// the value's position and the keys that lead to it.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/read_error.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "toml/found.hpp"

namespace quenlo::json {

template <class K>
concept ValueKind = requires(const K& k, JsonTextReader& r, Value&& v) {
    typename K::value_type;
    { k.read(r) } -> std::same_as<ReadResult<typename K::value_type>>;
    { k.read(std::move(v)) } -> std::same_as<ReadResult<typename K::value_type>>;
};

// An error without position, as the document path raises them.
inline std::unexpected<JsonReadError> fail(std::string message) {
    return std::unexpected(JsonReadError{std::move(message)});
}

// A kind that also reads a TOML document's value.
template <class K>
concept TomlKind = requires(const K& k, const toml::Value& v) {
    { k.read(v) } -> std::same_as<toml::ReadResult<typename K::value_type>>;
};

// A TOML value of a kind the reader does not take: a number that converts to
// nothing says so first, since the usual message would have to show it.
inline std::unexpected<toml::ReadError> toml_refuse(const toml::Value& v, std::string_view expected) {
    if (auto problem = toml::number_overflow(v)) return toml::fail(std::move(*problem), v.span());
    return toml::fail(toml::invalid_type(v, expected), v.span());
}

namespace kind {

// ---- scalars

struct Boolean {
    using value_type = bool;
    ReadResult<bool> read(JsonTextReader& r) const;
    ReadResult<bool> read(Value&& v) const;
    toml::ReadResult<bool> read(const toml::Value& v) const;
};

struct F64 {
    using value_type = double;
    ReadResult<double> read(JsonTextReader& r) const;
    ReadResult<double> read(Value&& v) const;
    toml::ReadResult<double> read(const toml::Value& v) const;
};

// A string; `word` names it in errors ("a string").
struct String {
    using value_type = std::string;
    std::string_view word = "a string";
    ReadResult<std::string> read(JsonTextReader& r) const;
    ReadResult<std::string> read(Value&& v) const;
    toml::ReadResult<std::string> read(const toml::Value& v) const;
};

// A string kept as written, no check and no normalisation.
struct Path {
    using value_type = std::filesystem::path;
    ReadResult<std::filesystem::path> read(JsonTextReader& r) const;
    ReadResult<std::filesystem::path> read(Value&& v) const;
    toml::ReadResult<std::filesystem::path> read(const toml::Value& v) const;
};

namespace detail {
// The range check of every unsigned kind: the message, or none when `n` fits `max`.
std::optional<std::string> unsigned_problem(const Number& n, std::uint64_t max, std::string_view word);
ReadResult<Number> read_unsigned_number(JsonTextReader& r, std::string_view word);
}  // namespace detail

template <std::unsigned_integral T>
struct Unsigned {
    using value_type = T;
    std::string_view word;

    ReadResult<T> read(JsonTextReader& r) const {
        auto n = detail::read_unsigned_number(r, word);
        if (!n) return std::unexpected(n.error());
        if (auto problem = detail::unsigned_problem(*n, std::numeric_limits<T>::max(), word))
            return std::unexpected(r.error_here(*problem));
        return static_cast<T>(n->unsigned_value);
    }
    ReadResult<T> read(Value&& v) const {
        if (!v.is_number()) return fail(msg::invalid_type(v.found(), word));
        if (auto problem = detail::unsigned_problem(v.as_number(), std::numeric_limits<T>::max(), word))
            return fail(*problem);
        return static_cast<T>(v.as_number().unsigned_value);
    }
    toml::ReadResult<T> read(const toml::Value& v) const {
        if (v.kind() != toml::Kind::Integer) return toml_refuse(v, word);
        auto n = toml::to_unsigned(v, std::numeric_limits<T>::max(), word);
        if (!n) return toml::fail(std::move(n.error()), v.span());
        return static_cast<T>(*n);
    }
};

inline constexpr Boolean boolean{};
inline constexpr Unsigned<std::uint8_t> u8{"u8"};
inline constexpr Unsigned<std::uint16_t> u16{"u16"};
inline constexpr Unsigned<std::uint32_t> u32{"u32"};
inline constexpr Unsigned<std::uint64_t> u64{"u64"};
inline constexpr Unsigned<std::size_t> usize{"usize"};
inline constexpr F64 f64{};
inline constexpr String string{};
inline constexpr Path path{};

// ---- composites

// null is none; any other value is read by the inner kind.
template <ValueKind K>
struct Optional {
    using value_type = std::optional<typename K::value_type>;
    K inner;

    ReadResult<value_type> read(JsonTextReader& r) const {
        if (r.peek_after_whitespace() == 'n') {
            r.advance();
            if (auto ok = r.read_literal_rest("ull"); !ok) return std::unexpected(ok.error());
            return value_type{};
        }
        auto v = inner.read(r);
        if (!v) return std::unexpected(v.error());
        return value_type(std::move(*v));
    }
    ReadResult<value_type> read(Value&& v) const {
        if (v.is_null()) return value_type{};
        auto inner_value = inner.read(std::move(v));
        if (!inner_value) return std::unexpected(inner_value.error());
        return value_type(std::move(*inner_value));
    }
    // TOML has no null: a value that is there is some value.
    toml::ReadResult<value_type> read(const toml::Value& v) const
        requires TomlKind<K>
    {
        auto inner_value = inner.read(v);
        if (!inner_value) return std::unexpected(std::move(inner_value.error()));
        return value_type(std::move(*inner_value));
    }
};

// An array of elements of one kind; an empty array is an empty list.
template <ValueKind K>
struct List {
    using value_type = std::vector<typename K::value_type>;
    K element;

    ReadResult<value_type> read(JsonTextReader& r) const {
        auto c = r.peek_after_whitespace();
        if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
        if (*c != '[') return std::unexpected(r.invalid_type("a sequence"));
        if (auto ok = r.enter_nested(); !ok) return std::unexpected(ok.error());
        r.advance();
        value_type out;
        bool first = true;
        while (true) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto e = element.read(r);
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
        }
        if (auto ok = r.end_array(); !ok) return std::unexpected(ok.error());
        r.leave_nested();
        return out;
    }
    ReadResult<value_type> read(Value&& v) const {
        if (!v.is_array()) return fail(msg::invalid_type(v.found(), "a sequence"));
        value_type out;
        out.reserve(v.as_array().size());
        for (auto& item : v.as_array()) {
            auto e = element.read(std::move(item));
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
        }
        return out;
    }
    // An element adds nothing to the key path, only its position.
    toml::ReadResult<value_type> read(const toml::Value& v) const
        requires TomlKind<K>
    {
        if (v.kind() != toml::Kind::Array) return toml_refuse(v, "a sequence");
        value_type out;
        out.reserve(v.array().size());
        for (const auto& item : v.array()) {
            auto e = element.read(item);
            if (!e) return std::unexpected(std::move(e.error()).at(item.span()));
            out.push_back(std::move(*e));
        }
        return out;
    }
};

// An object read as a map from its keys to values of one kind. A key given twice
// keeps its later value (on both paths).
template <ValueKind K, class Map = std::map<std::string, typename K::value_type>>
struct MapOf {
    using value_type = Map;
    K value;

    ReadResult<Map> read(JsonTextReader& r) const {
        auto c = r.peek_after_whitespace();
        if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
        if (*c != '{') return std::unexpected(r.invalid_type("a map"));
        if (auto ok = r.enter_nested(); !ok) return std::unexpected(ok.error());
        r.advance();
        Map out;
        bool first = true;
        while (true) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            if (auto ok = r.read_colon(); !ok) return std::unexpected(ok.error());
            auto v = value.read(r);
            if (!v) return std::unexpected(v.error());
            out.insert_or_assign(std::move(**key), std::move(*v));
        }
        if (auto ok = r.end_object(); !ok) return std::unexpected(ok.error());
        r.leave_nested();
        return out;
    }
    ReadResult<Map> read(Value&& v) const {
        if (!v.is_object()) return fail(msg::invalid_type(v.found(), "a map"));
        Map out;
        for (auto& [key, member] : v.as_object()) {
            auto m = value.read(std::move(member));
            if (!m) return std::unexpected(m.error());
            out.insert_or_assign(key, std::move(*m));
        }
        return out;
    }
    toml::ReadResult<Map> read(const toml::Value& v) const
        requires TomlKind<K>
    {
        if (v.kind() != toml::Kind::Table) return toml_refuse(v, "a map");
        Map out;
        for (const auto& entry : v.table().entries()) {
            auto m = value.read(entry.value);
            if (!m) return std::unexpected(std::move(m.error()).under_key(entry.key, entry.value.span()));
            out.insert_or_assign(entry.key, std::move(*m));
        }
        return out;
    }
};

// An array of exactly two values ("a tuple of size 2").
template <ValueKind A, ValueKind B>
struct Pair {
    using value_type = std::pair<typename A::value_type, typename B::value_type>;
    A first_kind;
    B second_kind;
    static constexpr std::string_view word = "a tuple of size 2";

    ReadResult<value_type> read(JsonTextReader& r) const {
        auto c = r.peek_after_whitespace();
        if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
        if (*c != '[') return std::unexpected(r.invalid_type(word));
        if (auto ok = r.enter_nested(); !ok) return std::unexpected(ok.error());
        r.advance();
        bool first = true;
        auto too_short = [&](std::size_t n) -> ReadResult<value_type> {
            if (auto ok = r.end_array(); !ok) return std::unexpected(ok.error());
            return std::unexpected(r.error_here(msg::invalid_length(n, word)));
        };
        auto more = r.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return too_short(0);
        auto a = first_kind.read(r);
        if (!a) return std::unexpected(a.error());
        more = r.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return too_short(1);
        auto b = second_kind.read(r);
        if (!b) return std::unexpected(b.error());
        if (auto ok = r.end_array(); !ok) return std::unexpected(ok.error());
        r.leave_nested();
        return value_type(std::move(*a), std::move(*b));
    }
    ReadResult<value_type> read(Value&& v) const {
        if (!v.is_array()) return fail(msg::invalid_type(v.found(), word));
        auto& items = v.as_array();
        if (items.empty()) return fail(msg::invalid_length(0, word));
        auto a = first_kind.read(std::move(items[0]));
        if (!a) return std::unexpected(a.error());
        if (items.size() < 2) return fail(msg::invalid_length(1, word));
        auto b = second_kind.read(std::move(items[1]));
        if (!b) return std::unexpected(b.error());
        if (items.size() > 2) return fail(msg::invalid_length(items.size(), "fewer elements in array"));
        return value_type(std::move(*a), std::move(*b));
    }
};

// A string turned into T by `parse`, which returns T or the whole error message
// (for example the invalid-value message of a duration, or
// "invalid socket address syntax"). `word` names the kind when the value is no string.
template <class T, class Parse>
struct ParsedString {
    using value_type = T;
    std::string_view word;
    Parse parse;

    ReadResult<T> read(JsonTextReader& r) const {
        auto c = r.peek_after_whitespace();
        if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
        if (*c != '"') return std::unexpected(r.invalid_type(word));
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        std::expected<T, std::string> parsed = parse(std::string_view(*s));
        if (!parsed) return std::unexpected(r.error_here(parsed.error()));
        return std::move(*parsed);
    }
    ReadResult<T> read(Value&& v) const {
        if (!v.is_string()) return fail(msg::invalid_type(v.found(), word));
        std::expected<T, std::string> parsed = parse(std::string_view(v.as_string()));
        if (!parsed) return fail(std::move(parsed.error()));
        return std::move(*parsed);
    }
    toml::ReadResult<T> read(const toml::Value& v) const {
        if (v.kind() != toml::Kind::String) return toml_refuse(v, word);
        std::expected<T, std::string> parsed = parse(std::string_view(v.string()));
        if (!parsed) return toml::fail(std::move(parsed.error()), v.span());
        return std::move(*parsed);
    }
};

// A value of the inner kind, then checked or converted by `fn`, which returns the
// result or an error message; on the text path the error stands behind the value.
template <ValueKind K, class Fn>
struct Then {
    using inner_type = typename K::value_type;
    using value_type = typename std::invoke_result_t<const Fn&, inner_type&&>::value_type;
    K inner;
    Fn fn;

    ReadResult<value_type> read(JsonTextReader& r) const {
        auto v = inner.read(r);
        if (!v) return std::unexpected(v.error());
        auto out = fn(std::move(*v));
        if (!out) return std::unexpected(r.error_here(out.error()));
        return std::move(*out);
    }
    ReadResult<value_type> read(Value&& v) const {
        auto inner_value = inner.read(std::move(v));
        if (!inner_value) return std::unexpected(inner_value.error());
        auto out = fn(std::move(*inner_value));
        if (!out) return fail(std::move(out.error()));
        return std::move(*out);
    }
    toml::ReadResult<value_type> read(const toml::Value& v) const
        requires TomlKind<K>
    {
        auto inner_value = inner.read(v);
        if (!inner_value) return std::unexpected(std::move(inner_value.error()));
        auto out = fn(std::move(*inner_value));
        if (!out) return toml::fail(std::move(out.error()), v.span());
        return std::move(*out);
    }
};

// Any JSON value, kept as a document value.
struct Any {
    using value_type = Value;
    ReadResult<Value> read(JsonTextReader& r) const { return r.read_value(); }
    ReadResult<Value> read(Value&& v) const { return std::move(v); }
};
inline constexpr Any any{};

template <ValueKind K>
constexpr Optional<K> optional(K k) { return {std::move(k)}; }
template <ValueKind K>
constexpr List<K> list(K k) { return {std::move(k)}; }
template <ValueKind K>
constexpr MapOf<K> map(K k) { return {std::move(k)}; }
template <class Map, ValueKind K>
constexpr MapOf<K, Map> map_as(K k) { return {std::move(k)}; }
template <ValueKind A, ValueKind B>
constexpr Pair<A, B> pair(A a, B b) { return {std::move(a), std::move(b)}; }
template <class T, class Parse>
constexpr ParsedString<T, Parse> parsed_string(std::string_view word, Parse parse) { return {word, std::move(parse)}; }
template <ValueKind K, class Fn>
constexpr Then<K, Fn> then(K k, Fn fn) { return {std::move(k), std::move(fn)}; }

}  // namespace kind

// Reads a whole text as one value of `kind`: only white space may follow it.
template <ValueKind K>
ReadResult<typename K::value_type> read_whole_text(std::string_view text, const K& kind) {
    JsonTextReader r(text);
    auto v = kind.read(r);
    if (!v) return v;
    if (auto end = r.end_of_text(); !end) return std::unexpected(end.error());
    return v;
}

}  // namespace quenlo::json
