#pragma once
// The record engine: a record is described once, as a table of fields, and read
// from JSON text or from a parsed document by the same rules.
//
// Forms: an object (members by key, in text order on the text path and in key
// order on a document), or an array of the field values in declaration order.
// Keys compare byte for byte after escapes are decoded; an unknown key is skipped
// with its value; a key given twice is "duplicate field `<key>`" (text path only:
// a document keeps one value per key). When the object ends, each missing field
// follows its policy, in declaration order:
//
//   required         "missing field `<key>`"
//   none_if_missing  none (the field is optional); in the array form it must be present
//   or_value(v)      v, in both forms           (or_else(fn): fn())
//   keep_initial     keeps the value of the record the read starts from (a
//                    record-level default, given as the RecordSpec's `initial`)
//
// An array that ends before a field without a value in the array form gives
// "invalid length <field index>, expected struct <Name> with <n> elements"; a longer
// array gives "trailing characters" from text and "invalid length <size>, expected
// fewer elements in array" from a document.
//
//   struct Listener { std::string host; std::uint16_t port = 0; std::optional<std::string> note; };
//   const json::RecordSpec<Listener> spec("Listener", {
//       json::field("host", &Listener::host, json::kind::string),
//       json::field("port", &Listener::port, json::kind::u16, json::or_value(1883)),
//       json::field("note", &Listener::note, json::kind::optional(json::kind::string), json::none_if_missing),
//   });
//   spec.read(text_reader) / spec.read(std::move(document_value)) / json::kind::record(spec)
//
// A TOML document's value is read by the same table, where every field's kind
// reads TOML: a table is the object form, always in key order, and an unknown
// key's value is still walked for numbers that convert to nothing; the array
// form drops elements past the last field; a date-time stands for a table
// without any of the record's keys; an error gets the key path on its way out.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/kinds.hpp"

namespace quenlo::json {

enum class Missing : std::uint8_t { required, none, fill, keep };

template <class R>
struct Field {
    std::string_view key;
    Missing missing = Missing::required;
    std::function<ReadResult<void>(JsonTextReader&, R&)> read_text;
    std::function<ReadResult<void>(Value&&, R&)> read_value;
    // Empty when the field's kind does not read TOML.
    std::function<toml::ReadResult<void>(const toml::Value&, R&)> read_toml;
    std::function<void(R&)> fill;  // Missing::none and Missing::fill
};

// ---- missing-key policies
struct Required {};
inline constexpr Required required{};
struct NoneIfMissing {};
inline constexpr NoneIfMissing none_if_missing{};
struct KeepInitial {};
inline constexpr KeepInitial keep_initial{};
template <class T>
struct OrValue {
    T value;
};
template <class T>
OrValue<std::decay_t<T>> or_value(T&& value) {
    return {std::forward<T>(value)};
}
template <class Fn>
struct OrElse {
    Fn fn;
};
template <class Fn>
OrElse<Fn> or_else(Fn fn) {
    return {std::move(fn)};
}

// A field stored through `assign(record, value)`.
template <class R, ValueKind K, class Assign, class Policy = Required>
Field<R> field_with(std::string_view key, K kind, Assign assign, Policy policy = {}) {
    using V = typename K::value_type;
    Field<R> f;
    f.key = key;
    f.read_text = [kind, assign](JsonTextReader& r, R& rec) -> ReadResult<void> {
        auto v = kind.read(r);
        if (!v) return std::unexpected(v.error());
        assign(rec, std::move(*v));
        return {};
    };
    f.read_value = [kind, assign](Value&& value, R& rec) -> ReadResult<void> {
        auto v = kind.read(std::move(value));
        if (!v) return std::unexpected(v.error());
        assign(rec, std::move(*v));
        return {};
    };
    if constexpr (TomlKind<K>) {
        f.read_toml = [kind, assign](const toml::Value& value, R& rec) -> toml::ReadResult<void> {
            auto v = kind.read(value);
            if (!v) return std::unexpected(std::move(v.error()));
            assign(rec, std::move(*v));
            return {};
        };
    }
    if constexpr (std::is_same_v<Policy, Required>) {
        f.missing = Missing::required;
    } else if constexpr (std::is_same_v<Policy, NoneIfMissing>) {
        f.missing = Missing::none;
        f.fill = [assign](R& rec) { assign(rec, V{}); };
    } else if constexpr (std::is_same_v<Policy, KeepInitial>) {
        f.missing = Missing::keep;
    } else if constexpr (requires { policy.value; }) {
        f.missing = Missing::fill;
        f.fill = [assign, value = policy.value](R& rec) { assign(rec, V(value)); };
    } else {
        f.missing = Missing::fill;
        f.fill = [assign, fn = policy.fn](R& rec) { assign(rec, V(fn())); };
    }
    return f;
}

// A field stored in a data member.
template <class R, class T, ValueKind K, class Policy = Required>
Field<R> field(std::string_view key, T R::*member, K kind, Policy policy = {}) {
    return field_with<R>(
        key, std::move(kind), [member](R& rec, typename K::value_type&& v) { rec.*member = std::move(v); },
        std::move(policy));
}

template <class R>
class RecordSpec {
public:
    // name: "TlsConfig" -> "struct TlsConfig". initial: the record a read starts
    // from (default-constructed, or a record-level default for keep_initial fields).
    RecordSpec(std::string_view name, std::vector<Field<R>> fields, std::function<R()> initial = {})
        : RecordSpec("struct " + std::string(name), std::move(fields), std::move(initial), 0) {}

    // The fields of a variant with named fields: "struct variant Enum::Variant".
    static RecordSpec struct_variant(std::string_view enum_name, std::string_view variant,
                                     std::vector<Field<R>> fields, std::function<R()> initial = {}) {
        return RecordSpec("struct variant " + std::string(enum_name) + "::" + std::string(variant),
                          std::move(fields), std::move(initial), 0);
    }

    const std::string& expecting() const { return expecting_; }
    const std::string& length_expecting() const { return length_expecting_; }
    std::size_t field_count() const { return fields_.size(); }

    // Text path: skips white space, reads the object or array form, leaves the
    // reader behind the closing brace or bracket.
    ReadResult<R> read(JsonTextReader& r) const {
        auto c = r.peek_after_whitespace();
        if (!c) return std::unexpected(r.error_at_next(msg::eof_value));
        if (*c != '{' && *c != '[') return std::unexpected(r.invalid_type(expecting_));
        if (auto ok = r.enter_nested(); !ok) return std::unexpected(ok.error());
        r.advance();
        auto rec = *c == '{' ? read_object_members(r) : read_array_elements(r);
        if (rec) r.leave_nested();
        return rec;
    }

    // Document path: an object or an array value.
    ReadResult<R> read(Value&& v) const {
        if (v.is_object()) return read_object(std::move(v.as_object()));
        if (v.is_array()) return read_array(std::move(v.as_array()));
        return fail(msg::invalid_type(v.found(), expecting_));
    }

    // Text path, after the opening brace: the members, the closing brace, then the
    // completion of the missing fields.
    ReadResult<R> read_object_members(JsonTextReader& r) const {
        R rec = make_initial();
        std::vector<bool> seen(fields_.size());
        bool first = true;
        while (true) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            auto index = index_of(**key);
            if (index && seen[*index]) return std::unexpected(r.error_here(msg::duplicate_field(**key)));
            if (auto ok = r.read_colon(); !ok) return std::unexpected(ok.error());
            if (!index) {
                if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
                continue;
            }
            seen[*index] = true;
            if (auto ok = fields_[*index].read_text(r, rec); !ok) return std::unexpected(ok.error());
        }
        if (auto ok = r.end_object(); !ok) return std::unexpected(ok.error());
        if (auto problem = complete_object(rec, seen)) return std::unexpected(r.error_here(*problem));
        return rec;
    }

    // Text path, after the opening bracket: the elements and the closing bracket.
    ReadResult<R> read_array_elements(JsonTextReader& r) const {
        R rec = make_initial();
        bool first = true;
        bool ended = false;
        std::optional<std::size_t> short_at;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!ended) {
                auto more = r.next_element(first);
                if (!more) return std::unexpected(more.error());
                ended = !*more;
            }
            if (!ended) {
                if (auto ok = fields_[i].read_text(r, rec); !ok) return std::unexpected(ok.error());
            } else if (!complete_array_field(rec, i)) {
                short_at = i;
                break;
            }
        }
        if (auto ok = r.end_array(); !ok) return std::unexpected(ok.error());
        if (short_at) return std::unexpected(r.error_here(msg::invalid_length(*short_at, length_expecting_)));
        return rec;
    }

    // Document path, object form.
    ReadResult<R> read_object(Value::Object&& members) const {
        R rec = make_initial();
        std::vector<bool> seen(fields_.size());
        for (auto& [key, value] : members) {
            auto index = index_of(key);
            if (!index) continue;
            seen[*index] = true;
            if (auto ok = fields_[*index].read_value(std::move(value), rec); !ok) return std::unexpected(ok.error());
        }
        if (auto problem = complete_object(rec, seen)) return fail(std::move(*problem));
        return rec;
    }

    // Document path, array form.
    ReadResult<R> read_array(Value::Array&& items) const {
        R rec = make_initial();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i < items.size()) {
                if (auto ok = fields_[i].read_value(std::move(items[i]), rec); !ok) return std::unexpected(ok.error());
            } else if (!complete_array_field(rec, i)) {
                return fail(msg::invalid_length(i, length_expecting_));
            }
        }
        if (items.size() > fields_.size()) return fail(msg::invalid_length(items.size(), "fewer elements in array"));
        return rec;
    }

    // A TOML value: a table, an array (positional form), or a date-time, which
    // holds none of the record's keys. The fields of a struct variant refuse a
    // table with keys they do not name.
    toml::ReadResult<R> read(const toml::Value& v, bool refuse_unknown_keys = false) const {
        switch (v.kind()) {
            case toml::Kind::Table: return read_toml_table(v.table(), refuse_unknown_keys);
            case toml::Kind::Array: return read_toml_array(v.array());
            case toml::Kind::DateTime: return read_toml_table(toml::Table{}, false);
            default: return toml_refuse(v, expecting_);
        }
    }

private:
    toml::ReadResult<R> read_toml_table(const toml::Table& table, bool refuse_unknown_keys) const {
        if (refuse_unknown_keys) {
            if (auto e = unexpected_keys(table)) return std::unexpected(std::move(*e));
        }
        R rec = make_initial();
        std::vector<bool> seen(fields_.size());
        for (const auto& entry : table.entries()) {
            auto index = index_of(entry.key);
            if (!index) {
                // Skipped, but a number in it that fits nothing still fails.
                if (auto e = toml::first_number_overflow(entry.value))
                    return std::unexpected(std::move(*e).under_key(entry.key, entry.value.span()));
                continue;
            }
            seen[*index] = true;
            const auto& field = fields_[*index];
            auto ok = field.read_toml ? field.read_toml(entry.value, rec)
                                      : toml::fail(std::string(msg::not_in_toml));
            if (!ok) return std::unexpected(std::move(ok.error()).under_key(entry.key, entry.value.span()));
        }
        if (auto problem = complete_object(rec, seen)) return toml::fail(std::move(*problem));
        return rec;
    }

    toml::ReadResult<R> read_toml_array(const toml::Array& items) const {
        R rec = make_initial();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i < items.size()) {
                const auto& field = fields_[i];
                auto ok = field.read_toml ? field.read_toml(items[i], rec)
                                          : toml::fail(std::string(msg::not_in_toml));
                if (!ok) return std::unexpected(std::move(ok.error()).at(items[i].span()));
            } else if (!complete_array_field(rec, i)) {
                return toml::fail(msg::invalid_length(i, length_expecting_));
            }
        }
        return rec;
    }

    // "unexpected keys in table: <keys>, available keys: <names>", at the first
    // key that is not a field's.
    std::optional<toml::ReadError> unexpected_keys(const toml::Table& table) const {
        std::string keys;
        std::optional<toml::Span> first;
        for (const auto& entry : table.entries()) {
            if (index_of(entry.key)) continue;
            if (!first) first = entry.key_span;
            if (!keys.empty()) keys += ", ";
            keys += entry.key;
        }
        if (!first) return std::nullopt;
        std::string names;
        for (const auto& f : fields_) {
            if (!names.empty()) names += ", ";
            names += f.key;
        }
        return toml::ReadError{"unexpected keys in table: " + keys + ", available keys: " + names, first, {}, {}};
    }

    RecordSpec(std::string expecting, std::vector<Field<R>> fields, std::function<R()> initial, int)
        : fields_(std::move(fields)), initial_(std::move(initial)), expecting_(std::move(expecting)) {
        length_expecting_ = expecting_ + " with " + std::to_string(fields_.size()) +
                            (fields_.size() == 1 ? " element" : " elements");
    }

    R make_initial() const { return initial_ ? initial_() : R{}; }

    std::optional<std::size_t> index_of(std::string_view key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].key == key) return i;
        return std::nullopt;
    }

    // The missing fields of the object form, in declaration order: the message of
    // the first required one, or none.
    std::optional<std::string> complete_object(R& rec, const std::vector<bool>& seen) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (seen[i]) continue;
            const auto& f = fields_[i];
            if (f.missing == Missing::required) return msg::missing_field(f.key);
            if (f.fill) f.fill(rec);
        }
        return std::nullopt;
    }

    // A field past the end of the array form: false when it must be present.
    bool complete_array_field(R& rec, std::size_t i) const {
        const auto& f = fields_[i];
        if (f.missing == Missing::fill) {
            f.fill(rec);
            return true;
        }
        return f.missing == Missing::keep;
    }

    std::vector<Field<R>> fields_;
    std::function<R()> initial_;
    std::string expecting_;
    std::string length_expecting_;
};

namespace kind {

// A record as a value kind; the RecordSpec must outlive the kind.
template <class R>
struct Record {
    using value_type = R;
    const RecordSpec<R>* spec;
    ReadResult<R> read(JsonTextReader& r) const { return spec->read(r); }
    ReadResult<R> read(Value&& v) const { return spec->read(std::move(v)); }
    toml::ReadResult<R> read(const toml::Value& v) const { return spec->read(v); }
};

template <class R>
Record<R> record(const RecordSpec<R>& spec) {
    return {&spec};
}

}  // namespace kind
}  // namespace quenlo::json
