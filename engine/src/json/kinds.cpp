#include "json/kinds.hpp"

namespace quenlo::json::kind {
namespace {

bool begins_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

ReadResult<bool> Boolean::read(JsonTextReader& r) const {
    auto c = r.peek_after_whitespace();
    if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
    if (*c == 't' || *c == 'f') {
        r.advance();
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
    return std::move(v.as_string());
}

ReadResult<std::filesystem::path> Path::read(JsonTextReader& r) const {
    auto s = String{"path string"}.read(r);
    if (!s) return std::unexpected(s.error());
    return std::filesystem::path(std::move(*s));
}

ReadResult<std::filesystem::path> Path::read(Value&& v) const {
    auto s = String{"path string"}.read(std::move(v));
    if (!s) return std::unexpected(s.error());
    return std::filesystem::path(std::move(*s));
}

namespace detail {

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

ReadResult<Number> read_unsigned_number(JsonTextReader& r, std::string_view word) {
    auto c = r.peek_after_whitespace();
    if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
    if (!begins_number(*c)) return std::unexpected(r.invalid_type(word));
    return r.read_number();
}

}  // namespace detail
}  // namespace quenlo::json::kind
