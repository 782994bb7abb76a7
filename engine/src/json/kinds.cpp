/*
 * Reads the basic value kinds (booleans, doubles, strings, paths) from three sources: JSON text, a
 * parsed JSON value and a TOML value. Each read checks the type of what it finds before converting
 * it, so a mismatch is reported as a wrong type rather than as bad syntax. Failures from text are
 * built by the reader, those from a JSON value carry just a message, and those from TOML are tied
 * to the offending value. The helpers at the end split unsigned integers into two steps, reading
 * the number and then judging its range.
 */
#include "json/kinds.hpp"

namespace quenlo::json::kind {
namespace {

// Looks at the first character alone; whether the rest forms a number is left to read_number.
bool begins_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

ReadResult<bool> Boolean::read(JsonTextReader& r) const {
    auto c = r.peek_after_whitespace();
    if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
    if (*c == 't' || *c == 'f') {
        r.advance();
        // The first letter is already consumed, so only the remainder is matched: "rue" after t,
        // "alse" after f.
        if (auto ok = r.read_literal_rest(*c == 't' ? "rue" : "alse"); !ok) return std::unexpected(ok.error());
        return *c == 't';
    }
    return std::unexpected(r.invalid_type("a boolean"));
}

ReadResult<bool> Boolean::read(Value&& v) const {
    if (!v.is_bool()) return fail(msg::invalid_type(v.found(), "a boolean"));
    return v.as_bool();
}

ReadResult<double> F64::read(JsonTextReader& r) const {
    auto c = r.peek_after_whitespace();
    if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
    if (!begins_number(*c)) return std::unexpected(r.invalid_type("f64"));
    auto n = r.read_number();
    if (!n) return std::unexpected(n.error());
    return n->to_f64();
}

ReadResult<double> F64::read(Value&& v) const {
    if (!v.is_number()) return fail(msg::invalid_type(v.found(), "f64"));
    return v.as_number().to_f64();
}

ReadResult<std::string> String::read(JsonTextReader& r) const {
    auto c = r.peek_after_whitespace();
    if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
    if (*c != '"') return std::unexpected(r.invalid_type(word));
    return r.read_string();
}

ReadResult<std::string> String::read(Value&& v) const {
    if (!v.is_string()) return fail(msg::invalid_type(v.found(), word));
    // Moves the text out of the document, which the caller gave up by passing an rvalue.
    return std::move(v.as_string());
}

ReadResult<std::filesystem::path> Path::read(JsonTextReader& r) const {
    // Delegates to String with its own word, so a mismatch says that a path string was expected.
    auto s = String{"path string"}.read(r);
    if (!s) return std::unexpected(s.error());
    return std::filesystem::path(std::move(*s));
}

ReadResult<std::filesystem::path> Path::read(Value&& v) const {
    auto s = String{"path string"}.read(std::move(v));
    if (!s) return std::unexpected(s.error());
    return std::filesystem::path(std::move(*s));
}

toml::ReadResult<bool> Boolean::read(const toml::Value& v) const {
    if (v.kind() != toml::Kind::Boolean) return toml_refuse(v, "a boolean");
    return v.boolean();
}

// An integer is converted to the nearest double; a float text too large for
// one is refused rather than taken as infinity.
toml::ReadResult<double> F64::read(const toml::Value& v) const {
    if (v.kind() == toml::Kind::Float) {
        if (auto f = v.floating().to_f64()) return *f;
        return toml_refuse(v, "f64");
    }
    if (v.kind() != toml::Kind::Integer) return toml_refuse(v, "f64");
    auto f = toml::to_f64(v, "f64");
    // The conversion's error is a bare message, so the value's span is attached here.
    if (!f) return toml::fail(std::move(f.error()), v.span());
    return *f;
}

toml::ReadResult<std::string> String::read(const toml::Value& v) const {
    if (v.kind() != toml::Kind::String) return toml_refuse(v, word);
    return v.string();
}

toml::ReadResult<std::filesystem::path> Path::read(const toml::Value& v) const {
    if (v.kind() != toml::Kind::String) return toml_refuse(v, "path string");
    return std::filesystem::path(v.string());
}

namespace detail {

// Returns the refusal message, or nothing when n lies within 0..max. With max 255, an Unsigned 300
// is an invalid value, while 255 passes. A Signed number is refused without looking at its value,
// so an integer must arrive as Unsigned to be accepted. A Float is refused by type, whatever its
// value.
std::optional<std::string> unsigned_problem(const Number& n, std::uint64_t max, std::string_view word) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.unsigned_value > max) return msg::invalid_value(n.found(), word);
            return std::nullopt;
        case Number::Kind::Signed: return msg::invalid_value(n.found(), word);
        case Number::Kind::Float: return msg::invalid_type(n.found(), word);
    }
    return std::nullopt;
}

// Checks only that a number starts here: -5 or 1.5 is not refused for its sign or fraction at this
// point. The result still has to go through unsigned_problem before it is used as an unsigned
// integer.
ReadResult<Number> read_unsigned_number(JsonTextReader& r, std::string_view word) {
    auto c = r.peek_after_whitespace();
    if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
    if (!begins_number(*c)) return std::unexpected(r.invalid_type(word));
    return r.read_number();
}

}  // namespace detail
}  // namespace quenlo::json::kind
