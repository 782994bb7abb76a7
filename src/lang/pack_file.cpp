#include "lang/pack_file.hpp"

#include "json/kinds.hpp"
#include "lang/pack_readers.hpp"

namespace vantrel::lang {

namespace json = quenlo::json;

namespace {

// The record's kind name, as messages about a whole pack name it.
constexpr std::string_view kPackKind = "struct LangPack";

// Reads the object or array that starts at the next character (already peeked) with
// `read`, and ends it with `end`. A reader error is the one reported; when the reader
// succeeded but the end is wrong, the pack is dropped.
template <class Read, class End>
json::ReadResult<LangPack> read_bracketed(json::JsonTextReader& reader, Read read, End end) {
    if (auto ok = reader.enter_nested(); !ok) return std::unexpected(std::move(ok.error()));
    reader.advance();
    auto pack = read(reader);
    reader.leave_nested();
    auto ended = end(reader);
    if (!pack) return pack;
    if (!ended) return std::unexpected(std::move(ended.error()));
    return pack;
}

json::ReadResult<LangPack> read_pack(json::JsonTextReader& reader) {
    auto c = reader.peek_after_whitespace();
    if (!c) return std::unexpected(reader.error_at_next(json::msg::eof_value));
    if (*c == '[') {
        return read_bracketed(reader, read_lang_pack_array, [](json::JsonTextReader& r) { return r.end_array(); });
    }
    if (*c == '{') {
        return read_bracketed(reader, read_lang_pack_object, [](json::JsonTextReader& r) {
            // After a failed read this step still runs: it only moves the reading position
            // (past white space and a '}'), which is where a position-less error is placed.
            return r.end_object();
        });
    }
    return std::unexpected(reader.invalid_type(kPackKind));
}

}  // namespace

json::ReadResult<void> read_field_value(json::JsonTextReader& reader, const LangField& field, LangPack& pack) {
    if (field.kind == FieldKind::Text) {
        auto text = json::kind::string.read(reader);
        if (!text) return std::unexpected(std::move(text.error()));
        pack.*field.text = std::move(*text);
    } else {
        auto lines = json::kind::list(json::kind::string).read(reader);
        if (!lines) return std::unexpected(std::move(lines.error()));
        pack.*field.lines = std::move(*lines);
    }
    return {};
}

void take_field(LangPack& to, LangPack& from, const LangField& field) {
    if (field.kind == FieldKind::Text) {
        to.*field.text = std::move(from.*field.text);
    } else {
        to.*field.lines = std::move(from.*field.lines);
    }
}

std::expected<LangPack, std::string> parse_lang_pack(std::string_view text) {
    json::JsonTextReader reader(text);
    auto pack = read_pack(reader);
    if (pack) {
        if (auto end = reader.end_of_text(); !end) return std::unexpected(end.error().to_string());
        return std::move(*pack);
    }
    json::JsonReadError error = std::move(pack.error());
    if (!error.has_position()) {
        json::JsonReadError here = reader.error_here(error.message);
        error = std::move(here);
    }
    return std::unexpected(error.to_string());
}

}  // namespace vantrel::lang
