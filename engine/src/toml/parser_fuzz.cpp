// Any byte string: never a crash; an error points inside the text; a document
// has every span inside the text, its entries in strictly ascending key order
// and found by find(), nothing deeper than the nesting limit; and a byte-order
// mark put in front changes nothing but the offsets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toml/document.hpp"
#include "toml/table_builder.hpp"

namespace {

using namespace quenlo::toml;

// Aborting is what the fuzzer records as a failing input, and unlike assert it stays in force when
// NDEBUG is defined.
void require(bool ok) {
    if (!ok) std::abort();
}

bool inside(Span s, std::string_view text) { return s.start <= s.end && s.end <= text.size(); }

// Relies on check_value having required the span to lie inside the text, since it indexes the text
// directly.
void check_scalar(const Value& v, std::string_view text) {
    Span s = v.span();
    switch (v.kind()) {
        case Kind::String:
            // Without this, a span of one quote would match itself as both delimiters.
            require(s.end - s.start >= 2);
            require(text[s.start] == '"' || text[s.start] == '\'');
            require(text[s.end - 1] == text[s.start]);
            break;
        case Kind::Integer: {
            const Integer& i = v.integer();
            // Every conversion agrees with the widest one.
            if (auto n = i.to_i64()) require(i.to_i128() == Int128(*n) && i.decimal() == std::to_string(*n));
            if (auto n = i.to_u64()) require(i.to_u128() == UInt128(*n) && i.decimal() == std::to_string(*n));
            // A saturated magnitude looks like a real 128-bit maximum, so it must convert to
            // nothing.
            if (i.magnitude_overflows) require(!i.to_i128() && !i.to_u128());
            break;
        }
        // No result is expected; the conversion only has to return.
        case Kind::Float: (void)v.floating().to_f64(); break;
        case Kind::Boolean: require(text.substr(s.start, s.end - s.start) == (v.boolean() ? "true" : "false")); break;
        case Kind::DateTime: require(text.substr(s.start, s.end - s.start) == v.date_time().text); break;
        default: break;
    }
}

void check_value(const Value& v, std::string_view text, int depth) {
    require(inside(v.span(), text));
    if (v.kind() == Kind::Array) {
        // Only arrays and tables are held to the limit, so a scalar may stand one level deeper.
        require(depth <= nesting_limit);
        for (const Value& e : v.array()) check_value(e, text, depth + 1);
    } else if (v.kind() == Kind::Table) {
        require(depth <= nesting_limit);
        const Table& t = v.table();
        for (std::size_t i = 0; i < t.size(); ++i) {
            const Entry& e = t.entries()[i];
            // Strictly less, so two equal keys fail as well as two in the wrong order.
            if (i > 0) require(t.entries()[i - 1].key < e.key);
            require(inside(e.key_span, text));
            // Comparing addresses demands this very entry, not one with an equal value.
            require(t.find(e.key) == &e.value);
            check_value(e.value, text, depth + 1);
        }
    } else {
        check_scalar(v, text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = parse(text);
    if (!doc) {
        require(inside(doc.error().span, text) && !doc.error().message.empty());
    } else {
        require(doc->kind() == Kind::Table && doc->span() == (Span{0, size}));
        check_value(*doc, text, 0);
    }

    // Only one leading mark is skipped. With another in front, this one would become part of the
    // grammar, and the two results would rightly differ.
    if (text.starts_with("\xEF\xBB\xBF")) return 0;
    std::string marked = "\xEF\xBB\xBF" + std::string(text);
    auto with_mark = parse(marked);
    require(with_mark.has_value() == doc.has_value());
    if (doc) {
        // Equality of values ignores spans, so the shifted offsets do not matter here.
        require(*with_mark == *doc);
    } else {
        require(with_mark.error().message == doc.error().message);
        // The mark is three bytes long, so both ends of the span move by three.
        require(with_mark.error().span == (Span{doc.error().span.start + 3, doc.error().span.end + 3}));
    }
    return 0;
}
