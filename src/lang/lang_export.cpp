#include "lang/lang_export.hpp"

#include <cstdio>

#include "lang/file_io.hpp"
#include "lang/lang_select.hpp"

namespace vantrel::lang {

namespace {

// A JSON string: quote and backslash escaped, line feed, carriage return and tab by their
// short escapes, the other control characters below U+0020 as \b, \f or \u00XX; every
// other byte, non-ASCII included, is copied as it is.
void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void write_lines(std::string& out, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += "    ";
        write_string(out, lines[i]);
    }
    out += "\n  ]";
}

}  // namespace

std::string serialize(const LangPack& pack) {
    std::string out = "{";
    for (const LangField& field : lang_fields()) {
        out += field.position == 0 ? "\n" : ",\n";
        out += "  ";
        write_string(out, field.key);
        out += ": ";
        if (field.kind == FieldKind::Text) {
            write_string(out, pack.*field.text);
        } else {
            write_lines(out, pack.*field.lines);
        }
    }
    out += "\n}";
    return out;
}

std::expected<std::string, std::string> export_template(const std::optional<std::string>& lang,
                                                        const std::string& path) {
    auto pack = load_lang_pack(lang.value_or("en"));
    if (!pack) return std::unexpected(std::move(pack.error()));
    auto written = write_whole_file(path, serialize(*pack));
    if (!written) return std::unexpected("Failed to write " + path + ": " + written.error().message());
    return "Языковой пакет сохранён: " + path;
}

}  // namespace vantrel::lang
