#pragma once
// The files a console line names, read before the command runs: the pack of
// "lang PATH" and the accounts list of "user import PATH". The daemon reads
// them before it takes its state's lock, so that a slow or hostile file never
// holds the state (the reads themselves are bounded: lang_select.hpp,
// users_file.hpp).
//
//   auto files = read_command_files("lang /tmp/pack.json");   // files.lang_pack set
//   auto none = read_command_files("status");                  // nothing read

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lang/lang_pack.hpp"

namespace vantrel::console_cmd {

struct CommandFiles {
    // "lang X": load_lang_pack(X) (a code reads nothing).
    std::optional<std::expected<lang::LangPack, std::string>> lang_pack;
    // "user import PATH": the file's text, or read_users_file's error.
    std::optional<std::expected<std::string, std::string>> users_text;
};

CommandFiles read_command_files(std::string_view line);

}  // namespace vantrel::console_cmd
