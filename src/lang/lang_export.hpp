#pragma once
// The template export: a whole pack written as one pretty-printed JSON object, all 187
// keys in field order, which is the object form of a pack file. A translator starts a new
// pack from it, and it reads back into the pack it came from.
//
// Layout (two blanks per level, ": " after keys, one member or line per line, "[]" for an
// empty list, non-ASCII unescaped, no line feed after the final brace):
//
//   {
//     "tab_settings": " F4 Settings ",
//     "help_lines": [
//       "1. Navigation & Controls",
//       ""
//     ],
//     ...
//     "picker_hint": "Enter: open | Backspace: up"
//   }

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lang/lang_pack.hpp"

namespace vantrel::lang {

// The template text of `pack`. Writing into memory cannot fail, so this returns the text.
std::string serialize(const LangPack& pack);

// The --export-lang step: picks the pack named by `lang` (a code or a pack file, as
// load_lang_pack takes it; English when absent), writes its template to `path`, and
// returns the line to print on success ("Языковой пакет сохранён: <path>"). On failure
// returns the error text and writes nothing, or "Failed to write <path>: <reason>".
std::expected<std::string, std::string> export_template(const std::optional<std::string>& lang,
                                                        const std::string& path);

}  // namespace vantrel::lang
