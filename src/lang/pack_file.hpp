#pragma once
// Reading a language pack file: a JSON object of named texts or a JSON array of texts by
// position. Every text the file does not give is the Russian one.

#include <expected>
#include <string>
#include <string_view>

#include "lang/lang_pack.hpp"

namespace vantrel::lang {

// The pack that the JSON `text` of a pack file gives, or the JSON reader's message, which
// ends with " at line L column C".
std::expected<LangPack, std::string> parse_lang_pack(std::string_view text);

}  // namespace vantrel::lang
