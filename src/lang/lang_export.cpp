/*
 * Walks the field table to turn a language pack into JSON text, then stores that text in a file.
 * The table decides the order and which member each key reads, so a new field needs no change
 * here.
 */
#include "lang/lang_export.hpp"

#include "broker/config/json_text.hpp"
#include "lang/file_io.hpp"
#include "lang/lang_select.hpp"

namespace vantrel::lang {

namespace {

using quenlo::broker::config::append_json_string;

void write_lines(std::string& out, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each item, so no comma follows the last one.
        out += i == 0 ? "\n" : ",\n";
        out += "    ";
        append_json_string(out, lines[i]);
    }
    out += "\n  ]";
}

}  // namespace

std::string serialize(const LangPack& pack) {
    std::string out = "{";
    for (const LangField& field : lang_fields()) {
        // Relies on the table starting at position 0; that field gets no leading comma.
        out += field.position == 0 ? "\n" : ",\n";
        out += "  ";
        append_json_string(out, field.key);
        out += ": ";
        if (field.kind == FieldKind::Text) {
            append_json_string(out, pack.*field.text);
        } else {
            write_lines(out, pack.*field.lines);
        }
    }
    out += "\n}";
    return out;
}

std::expected<std::string, std::string> export_template(const std::optional<std::string>& lang,
                                                        const std::string& path) {
    // Loaded before the target is opened, so an unknown pack leaves an existing file untouched.
    auto pack = load_lang_pack(lang.value_or("en"));
    if (!pack) return std::unexpected(std::move(pack.error()));
    auto written = write_whole_file(path, serialize(*pack));
    if (!written) return std::unexpected("Failed to write " + path + ": " + written.error().message());
    return "Языковой пакет сохранён: " + path;
}

}  // namespace vantrel::lang
