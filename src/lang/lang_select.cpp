#include "lang/lang_select.hpp"

#include "broker/config/utf8.hpp"
#include "files/bounded_file.hpp"
#include "lang/pack_file.hpp"
#include "lang/trim.hpp"

namespace vantrel::lang {

namespace {

bool equals_ascii_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace

std::expected<LangPack, std::string> load_lang_pack(std::string_view code_or_path) {
    std::string_view trimmed = trim_unicode_space(code_or_path);
    // Codes are matched after lower-casing. Folding only ASCII letters gives the same
    // matches as full Unicode lower-casing: the only non-ASCII character that lower-cases
    // to an ASCII letter is the Kelvin sign (to "k"), and no code holds a "k".
    auto is = [&](std::string_view code) { return equals_ascii_folded(trimmed, code); };
    if (trimmed.empty() || is("ru")) return LangPack::ru();
    if (is("en")) return LangPack::en();
    if (is("zh") || is("cn")) return LangPack::zh();
    if (is("es")) return LangPack::es();
    if (is("de")) return LangPack::de();
    if (is("fr")) return LangPack::fr();

    std::string path(trimmed);
    auto bytes = quenlo::files::read_regular_file(path, kMaxLangPackBytes);
    if (!bytes) return std::unexpected("Failed to read language pack " + path + ": " + bytes.error());
    if (!quenlo::broker::config::is_valid_utf8(*bytes)) {
        return std::unexpected("Failed to read language pack " + path + ": stream did not contain valid UTF-8");
    }
    auto pack = parse_lang_pack(*bytes);
    if (!pack) return std::unexpected("Failed to parse language pack " + path + ": " + pack.error());
    return std::move(*pack);
}

std::optional<std::size_t> find_lang_code(std::string_view code) {
    std::string_view trimmed = trim_unicode_space(code);
    for (std::size_t i = 0; i < LANG_CODES.size(); ++i) {
        if (equals_ascii_folded(trimmed, LANG_CODES[i])) return i;
    }
    return std::nullopt;
}

std::string_view next_lang_code(std::string_view current) {
    auto at = find_lang_code(current);
    return at ? LANG_CODES[(*at + 1) % LANG_CODES.size()] : LANG_CODES[0];
}

}  // namespace vantrel::lang
