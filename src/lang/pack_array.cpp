#include "lang/pack_readers.hpp"

namespace vantrel::lang {

namespace json = quenlo::json;

json::ReadResult<LangPack> read_lang_pack_array(json::JsonTextReader& reader) {
    LangPack ru = LangPack::ru();
    LangPack pack;
    bool first = true;
    // Every position is visited: once the ']' has been seen (and left in place), each
    // later position finds no element and keeps the Russian value.
    for (const LangField& field : lang_fields()) {
        auto more = reader.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
            if (auto ok = read_field_value(reader, field, pack); !ok) return std::unexpected(std::move(ok.error()));
        } else {
            take_field(pack, ru, field);
        }
    }
    return pack;
}

}  // namespace vantrel::lang
