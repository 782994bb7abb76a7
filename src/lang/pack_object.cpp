#include "lang/pack_readers.hpp"

#include <array>

namespace vantrel::lang {

namespace json = quenlo::json;

json::ReadResult<LangPack> read_lang_pack_object(json::JsonTextReader& reader) {
    LangPack pack;
    std::array<bool, kLangFieldCount> given{};
    bool first = true;
    while (true) {
        auto key = reader.next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;  // at the closing brace

        auto position = find_field(**key);
        if (!position) {
            // Not a field: passed over, but its colon and value must be well formed.
            if (auto ok = reader.read_colon(); !ok) return std::unexpected(std::move(ok.error()));
            if (auto ok = reader.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
            continue;
        }
        const LangField& field = lang_fields()[*position];
        if (given[*position]) {
            // Refused before its colon and value are looked at, so equal and unequal
            // repeats fail alike, ahead of any fault in the repeated member.
            return std::unexpected(json::JsonReadError{json::msg::duplicate_field(field.key)});
        }
        given[*position] = true;
        if (auto ok = reader.read_colon(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = read_field_value(reader, field, pack); !ok) return std::unexpected(std::move(ok.error()));
    }

    // Built only now, so a failed read never pays for it.
    LangPack ru = LangPack::ru();
    for (const LangField& field : lang_fields()) {
        if (!given[field.position]) take_field(pack, ru, field);
    }
    return pack;
}

}  // namespace vantrel::lang
