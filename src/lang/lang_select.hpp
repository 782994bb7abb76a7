#pragma once
// Language selection: every place where the user names a language (the --lang option,
// the configured language, the console's lang command, the Settings row and the file
// picker) turns a code or a pack file path into a LangPack here.
//
//   load_lang_pack(" EN ")        -> the English pack
//   load_lang_pack("")            -> the Russian pack
//   load_lang_pack("it")          -> reads the file "it" (two letters that are no code are a path)
//   load_lang_pack("/tmp/p.json") -> the file's texts, Russian where it gives none
//
// Thread safety: no shared state; call from any thread.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lang/lang_pack.hpp"

namespace vantrel::lang {

// The built-in codes in the order the Settings row steps through them. "cn" is accepted
// by load_lang_pack as Chinese but is not one of them.
inline constexpr std::array<std::string_view, 6> LANG_CODES = {"ru", "en", "zh", "es", "de", "fr"};

// A built-in pack for a code (trimmed, any case; empty gives Russian), else the pack read
// from the file at the trimmed text: a regular file of at most kMaxLangPackBytes, which
// is never waited for (files/bounded_file.hpp: a FIFO or a device is refused, not
// read). Errors: "Failed to read language pack <path>: <why>"
// and "Failed to parse language pack <path>: <JSON message at line L column C>". A code
// never fails.
std::expected<LangPack, std::string> load_lang_pack(std::string_view code_or_path);
inline constexpr std::size_t kMaxLangPackBytes = 1u << 20;

// The position in LANG_CODES of `code` (trimmed, ASCII letters compared without case).
std::optional<std::size_t> find_lang_code(std::string_view code);

// The code the Settings row moves to after `current`: the next built-in code, wrapping
// from the last to the first; the first when `current` is no built-in code (a pack file).
std::string_view next_lang_code(std::string_view current);

}  // namespace vantrel::lang
