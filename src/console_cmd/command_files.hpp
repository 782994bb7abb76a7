#pragma once
// The files a console line names, read before the command runs: the pack of
// "lang PATH" and the accounts of "user import PATH", read, judged and hashed.
// The daemon prepares them before it takes its state's lock, so that a slow or
// hostile file, or thousands of passwords to hash, never hold the state (the
// reads themselves are bounded: lang_select.hpp, users_file.hpp).
//
//   auto files = read_command_files("lang /tmp/pack.json", "");   // files.lang_pack set
//   auto none = read_command_files("status", "");                  // nothing read

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/users_file.hpp"
#include "lang/lang_pack.hpp"

namespace vantrel::console_cmd {

struct CommandFiles {
    // "lang X": load_lang_pack(X) (a code reads nothing).
    std::optional<std::expected<lang::LangPack, std::string>> lang_pack;
    // "user import PATH": prepare_import of the file's text, or the error of
    // reading or judging it.
    std::optional<std::expected<config::PreparedImport, std::string>> users;
};

// True for "user import PATH": the one console line whose work grows with
// what it reads (a password hash per account), with no bound of its own.
bool imports_users(std::string_view line);

// `bridge_client_id`: the settings' bridge client identifier, which no
// imported account may take. `stop` gives up the hashing of an import.
CommandFiles read_command_files(std::string_view line, std::string_view bridge_client_id, std::stop_token stop = {});

// The accounts of the users file at `path`, read, judged and hashed.
std::expected<config::PreparedImport, std::string> prepare_users_file(const std::filesystem::path& path,
                                                                      std::string_view bridge_client_id,
                                                                      std::stop_token stop = {});

}  // namespace vantrel::console_cmd
