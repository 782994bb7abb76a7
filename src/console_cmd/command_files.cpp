/*
 * Does the file reading that a console line calls for ahead of its execution. The line is split
 * into words, and the result carries a language pack, an import, or neither; a failed read is kept
 * there as an error for the command to report.
 */
#include "console_cmd/command_files.hpp"

#include "config/users_file.hpp"
#include "console_cmd/words.hpp"
#include "lang/lang_select.hpp"

namespace vantrel::console_cmd {

std::expected<config::PreparedImport, std::string> prepare_users_file(const std::filesystem::path& path,
                                                                      std::string_view bridge_client_id,
                                                                      std::stop_token stop) {
    auto text = config::read_users_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return config::prepare_import(*text, path, bridge_client_id, std::move(stop));
}

namespace {

// Shared by imports_users and read_command_files, so the two can't disagree. "user import" without
// a path doesn't count, and words after the path are ignored.
bool import_words(const std::vector<std::string>& words) {
    return words.size() > 2 && words[0] == "user" && words[1] == "import";
}

}  // namespace

bool imports_users(std::string_view line) { return import_words(split_words(line)); }

CommandFiles read_command_files(std::string_view line, std::string_view bridge_client_id, std::stop_token stop) {
    const std::vector<std::string> words = split_words(line);
    CommandFiles files;
    if (words.size() > 1 && words[0] == "lang") files.lang_pack = lang::load_lang_pack(words[1]);
    if (import_words(words)) files.users = prepare_users_file(words[2], bridge_client_id, std::move(stop));
    return files;
}

}  // namespace vantrel::console_cmd
