#pragma once
// Enumerations: a variant name as a string, or an object with exactly one member
// whose key is the variant name and whose value is the variant's data (null for a
// variant without data). Names compare exactly.
//
//   text path                          document path
//   "Name" of a variant with data      "invalid type: unit variant, expected newtype variant"
//                                      (or "... expected struct variant"), on both paths
//   {} / {"A": null, "B": null}        "expected value"     | "invalid value: map, expected map with a single key"
//   null, 1, true, [..]                "expected value"     | "invalid type: <found>, expected string or map"
//   {"A": 1} for a variant without data: "invalid type: integer `1`, expected unit"
//
// The fields of a variant with named fields are a record (json/record.hpp, made
// with RecordSpec::struct_variant); from text they may be an object or an array,
// from a document only an object ("invalid type: <found>, expected struct variant").
//
// From a TOML document: a string, or a table with exactly one key.
//   1, true, [..], a date-time        "wanted string or table"
//   {} / {A = {}, B = {}}             "wanted exactly 1 element, found 0 elements"
//                                     / "wanted exactly 1 element, more than 1 element"
//   {A = x} for a variant without data: x must be an empty table or array, else
//                                     "expected empty table" / "expected empty array"
//                                     / "expected table, found <kind>"
//   {A = {..}} for a struct variant: keys it does not name are refused.
//
//   const json::EnumSpec<Backend> backend({json::unit_variant("File", Backend::File),
//                                          json::unit_variant("Memory", Backend::Memory)});
//   json::kind::enumeration(backend).read(reader)

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/kinds.hpp"
#include "json/record.hpp"

namespace quenlo::json {

template <class E>
struct Variant {
    enum class Shape : std::uint8_t { unit, newtype, structure };
    std::string_view name;
    Shape shape = Shape::unit;
    std::function<E()> make_unit;
    // The variant's data, read where the reader stands / from the member's value.
    std::function<ReadResult<E>(JsonTextReader&)> read_text;
    std::function<ReadResult<E>(Value&&)> read_value;
    std::function<toml::ReadResult<E>(const toml::Value&)> read_toml;
};

template <class E>
Variant<E> unit_variant(std::string_view name, E value) {
    Variant<E> v;
    v.name = name;
    v.make_unit = [value] { return value; };
    return v;
}

// A variant with one value of `kind`, turned into E by `make`.
template <class E, ValueKind K, class Make>
Variant<E> newtype_variant(std::string_view name, K kind, Make make) {
    Variant<E> v;
    v.name = name;
    v.shape = Variant<E>::Shape::newtype;
    v.read_text = [kind, make](JsonTextReader& r) -> ReadResult<E> {
        auto data = kind.read(r);
        if (!data) return std::unexpected(data.error());
        return make(std::move(*data));
    };
    v.read_value = [kind, make](Value&& value) -> ReadResult<E> {
        auto data = kind.read(std::move(value));
        if (!data) return std::unexpected(data.error());
        return make(std::move(*data));
    };
    if constexpr (TomlKind<K>) {
        v.read_toml = [kind, make](const toml::Value& value) -> toml::ReadResult<E> {
            auto data = kind.read(value);
            if (!data) return std::unexpected(std::move(data.error()));
            return make(std::move(*data));
        };
    }
    return v;
}

// A variant with named fields, read by `fields` (which must outlive the variant)
// and turned into E by `make`.
template <class E, class F, class Make>
Variant<E> struct_variant(std::string_view name, const RecordSpec<F>& fields, Make make) {
    Variant<E> v;
    v.name = name;
    v.shape = Variant<E>::Shape::structure;
    const RecordSpec<F>* spec = &fields;
    v.read_text = [spec, make](JsonTextReader& r) -> ReadResult<E> {
        auto data = spec->read(r);
        if (!data) return std::unexpected(data.error());
        return make(std::move(*data));
    };
    v.read_value = [spec, make](Value&& value) -> ReadResult<E> {
        if (!value.is_object()) return fail(msg::invalid_type(value.found(), "struct variant"));
        auto data = spec->read_object(std::move(value.as_object()));
        if (!data) return std::unexpected(data.error());
        return make(std::move(*data));
    };
    v.read_toml = [spec, make](const toml::Value& value) -> toml::ReadResult<E> {
        auto data = spec->read(value, /*refuse_unknown_keys=*/true);
        if (!data) return std::unexpected(std::move(data.error()));
        return make(std::move(*data));
    };
    return v;
}

template <class E>
class EnumSpec {
public:
    explicit EnumSpec(std::vector<Variant<E>> variants) : variants_(std::move(variants)) {
        for (const auto& v : variants_) names_.push_back(v.name);
    }

    const std::vector<std::string_view>& names() const { return names_; }

    ReadResult<E> read(JsonTextReader& r) const {
        auto c = r.peek_after_whitespace();
        if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
        if (*c == '"') {
            auto name = r.read_string();
            if (!name) return std::unexpected(name.error());
            auto* v = find(*name);
            if (!v) return std::unexpected(r.error_here(msg::unknown_variant(*name, names_)));
            auto unit = unit_value(*v);
            if (!unit) return std::unexpected(r.error_here(unit.error().message));
            return unit;
        }
        if (*c != '{') return std::unexpected(r.error_at_next(msg::expected_value));

        if (auto ok = r.enter_nested(); !ok) return std::unexpected(ok.error());
        r.advance();
        auto k = r.peek_after_whitespace();
        if (!k) return std::unexpected(r.error_at_next(msg::eof_value));
        if (*k == '}') return std::unexpected(r.error_at_next(msg::expected_value));
        if (*k != '"') return std::unexpected(r.error_at_next(msg::key_must_be_a_string));
        auto name = r.read_string();
        if (!name) return std::unexpected(name.error());
        auto* v = find(*name);
        if (!v) return std::unexpected(r.error_here(msg::unknown_variant(*name, names_)));
        if (auto ok = r.read_colon(); !ok) return std::unexpected(ok.error());
        ReadResult<E> value = [&]() -> ReadResult<E> {
            if (v->shape != Variant<E>::Shape::unit) return v->read_text(r);
            if (auto ok = r.read_unit(); !ok) return std::unexpected(ok.error());
            return v->make_unit();
        }();
        if (!value) return value;
        auto end = r.peek_after_whitespace();
        if (!end) return std::unexpected(r.error_at_next(msg::eof_object));
        if (*end != '}') return std::unexpected(r.error_at_next(msg::expected_value));
        r.advance();
        r.leave_nested();
        return value;
    }

    ReadResult<E> read(Value&& value) const {
        if (value.is_string()) {
            auto* v = find(value.as_string());
            if (!v) return fail(msg::unknown_variant(value.as_string(), names_));
            return unit_value(*v);
        }
        if (!value.is_object()) return fail(msg::invalid_type(value.found(), "string or map"));
        auto& members = value.as_object();
        if (members.size() != 1) return fail(msg::invalid_value(Found::map(), "map with a single key"));
        auto& [name, data] = members.front();
        auto* v = find(name);
        if (!v) return fail(msg::unknown_variant(name, names_));
        if (v->shape != Variant<E>::Shape::unit) return v->read_value(std::move(data));
        if (!data.is_null()) return fail(msg::invalid_type(data.found(), "unit"));
        return v->make_unit();
    }

    // Numbers are refused as they are, without conversion.
    toml::ReadResult<E> read(const toml::Value& value) const {
        if (value.kind() == toml::Kind::String) {
            auto* v = find(value.string());
            if (!v) return toml::fail(msg::unknown_variant(value.string(), names_), value.span());
            auto unit = unit_value(*v);
            if (!unit) return toml::fail(std::move(unit.error().message), value.span());
            return std::move(*unit);
        }
        if (value.kind() != toml::Kind::Table) return toml::fail("wanted string or table", value.span());
        const auto& entries = value.table().entries();
        if (entries.empty()) return toml::fail("wanted exactly 1 element, found 0 elements", value.span());
        if (entries.size() > 1) return toml::fail("wanted exactly 1 element, more than 1 element", value.span());
        const auto& [name, name_span, data] = entries.front();
        auto* v = find(name);
        if (!v) return toml::fail(msg::unknown_variant(name, names_), name_span);
        if (v->shape == Variant<E>::Shape::unit) {
            if (auto problem = unit_data_problem(data)) return toml::fail(std::move(*problem), data.span());
            return v->make_unit();
        }
        if (!v->read_toml) return toml::fail(std::string(msg::not_in_toml), data.span());
        auto out = v->read_toml(data);
        if (!out) return std::unexpected(std::move(out.error()).at(data.span()));
        return out;
    }

private:
    // What a variant without data may carry in TOML: an empty table or array.
    static std::optional<std::string> unit_data_problem(const toml::Value& data) {
        switch (data.kind()) {
            case toml::Kind::Table:
                if (data.table().empty()) return std::nullopt;
                return "expected empty table";
            case toml::Kind::Array:
                if (data.array().empty()) return std::nullopt;
                return "expected empty array";
            default: return "expected table, found " + std::string(toml::kind_word(data.kind()));
        }
    }

    const Variant<E>* find(std::string_view name) const {
        for (const auto& v : variants_)
            if (v.name == name) return &v;
        return nullptr;
    }

    // A variant named by a bare string: only one without data has a value.
    static ReadResult<E> unit_value(const Variant<E>& v) {
        switch (v.shape) {
            case Variant<E>::Shape::unit: return v.make_unit();
            case Variant<E>::Shape::newtype: return fail(msg::invalid_type(Found::unit_variant(), "newtype variant"));
            case Variant<E>::Shape::structure: return fail(msg::invalid_type(Found::unit_variant(), "struct variant"));
        }
        return fail("");
    }

    std::vector<Variant<E>> variants_;
    std::vector<std::string_view> names_;
};

namespace kind {

// An enumeration as a value kind; the EnumSpec must outlive the kind.
template <class E>
struct Enumeration {
    using value_type = E;
    const EnumSpec<E>* spec;
    ReadResult<E> read(JsonTextReader& r) const { return spec->read(r); }
    ReadResult<E> read(Value&& v) const { return spec->read(std::move(v)); }
    toml::ReadResult<E> read(const toml::Value& v) const { return spec->read(v); }
};

template <class E>
Enumeration<E> enumeration(const EnumSpec<E>& spec) {
    return {&spec};
}

}  // namespace kind
}  // namespace quenlo::json
