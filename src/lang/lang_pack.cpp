#include "lang/lang_pack.hpp"

#include <algorithm>

namespace vantrel::lang {

namespace {

constexpr std::array<LangField, kLangFieldCount> make_fields() {
    std::array<LangField, kLangFieldCount> fields{};
    std::size_t next = 0;
#define VANTREL_LANG_TEXT_ENTRY(name) \
    fields[next] = LangField{#name, FieldKind::Text, next, &LangPack::name, nullptr}; \
    ++next;
#define VANTREL_LANG_LINES_ENTRY(name) \
    fields[next] = LangField{#name, FieldKind::Lines, next, nullptr, &LangPack::name}; \
    ++next;
    VANTREL_LANG_FIELDS(VANTREL_LANG_TEXT_ENTRY, VANTREL_LANG_LINES_ENTRY)
#undef VANTREL_LANG_TEXT_ENTRY
#undef VANTREL_LANG_LINES_ENTRY
    // A field added to the list without updating the count fails the build here.
    if (next != kLangFieldCount) throw "field count differs from the field list";
    return fields;
}

constinit const std::array<LangField, kLangFieldCount> kFields = make_fields();

}  // namespace

const std::array<LangField, kLangFieldCount>& lang_fields() { return kFields; }

std::optional<std::size_t> find_field(std::string_view key) {
    // 187 short keys: a linear scan costs less than building an index, and a pack file is
    // read once per language change.
    auto it = std::ranges::find(kFields, key, &LangField::key);
    if (it == kFields.end()) return std::nullopt;
    return it->position;
}

}  // namespace vantrel::lang
