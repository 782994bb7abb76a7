#pragma once
// The users file: exporting the accounts with their hashes and rights, and
// importing accounts from a file of the same form or from a JSON array.
//
// Export form (every line ends with "\n"; `enabled` is not written):
//   # username:argon2_hash:rw|r|w|deny
//   alice:$argon2id$v=19$m=19456,t=2,p=1$...$...:rw
//   sensor-7:$argon2id$...:w
//
// Import forms, chosen by the first character of the trimmed text:
//   "["   a JSON array of accounts (keys as in the settings file, plus a
//         plain "password", which is hashed)
//   else  lines "name:password[:rights]", each field trimmed, "#" lines and
//         empty lines skipped, lines without a name or a password skipped.
//         A password beginning with "$argon2" is a finished hash. Rights words
//         (any letter case): r read | w write | rw readwrite | deny none - ;
//         no word, or an empty one, is rw. Any other word refuses the import
//         with a message naming the line: guessing would grant too much.
//
// The whole file is read and judged before any account is merged, so a
// refused file changes nothing. An entry whose name breaks the account name
// rule, whose hash is not a well-formed Argon2 PHC string, or (JSON) whose
// plain password begins or ends with white space is skipped and reported in
// `skipped`. An imported account replaces the account of the same name in its
// place, but keeps that account's `enabled` flag; a new one is appended. A
// hashing failure stops the import there, keeping what was merged before it.
//
// Export writes atomically with mode 0600: the file holds password hashes.
// Accounts that could not be read back (a name breaking the rule, a malformed
// hash, a padded plain password) are left out and reported; an account with
// only a plain password is exported with a fresh hash of it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "files/bounded_file.hpp"

namespace vantrel::config {

struct UsersFileOutcome {
    std::size_t count = 0;              // accounts written or merged
    std::vector<std::string> skipped;   // one message per entry left out, naming it
};

// Failure: "Не удалось записать {path}: {error}" or the hasher's error text.
std::expected<UsersFileOutcome, std::string> export_users(const std::filesystem::path& path,
                                                          const std::vector<BrokerUser>& users);

// `bridge_client_id`: the settings' bridge client identifier, which no account
// may take. Failure: "Не удалось прочитать {path}: {error}", "Ошибка JSON в
// {path}: {error}", "Ошибка в {path}, строка {n}: ..." or the hasher's error.
std::expected<UsersFileOutcome, std::string> import_users(const std::filesystem::path& path,
                                                          std::vector<BrokerUser>& users,
                                                          std::string_view bridge_client_id);

// The two halves of import_users, so that the file can be read where the
// accounts are not held. Reading takes a regular file of at most
// kMaxUsersFileBytes in UTF-8 and never waits for it (files/bounded_file.hpp);
// failure: "Не удалось прочитать {path}: {error}".
std::expected<std::string, std::string> read_users_file(const std::filesystem::path& path);
// `path` only names the file in messages.
std::expected<UsersFileOutcome, std::string> import_users_text(std::string_view text, const std::filesystem::path& path,
                                                               std::vector<BrokerUser>& users,
                                                               std::string_view bridge_client_id);

// import_users_text in two steps, so that the slow one (hashing, on every
// core) runs where the accounts are not held, and the merge alone where they
// are. `failure`: the first hashing error; `accounts` then holds the accounts
// before it, which the merge takes before it fails with that error.
struct PreparedImport {
    std::vector<BrokerUser> accounts;  // judged and hashed, in file order
    std::vector<std::string> skipped;
    std::optional<std::string> failure;
};
// With `stop` requested the hashing gives up: kPasswordsStopped (users.hpp).
std::expected<PreparedImport, std::string> prepare_import(std::string_view text, const std::filesystem::path& path,
                                                          std::string_view bridge_client_id, std::stop_token stop = {});
std::expected<UsersFileOutcome, std::string> merge_import(PreparedImport prepared, std::vector<BrokerUser>& users);

inline constexpr std::size_t kMaxUsersFileBytes = quenlo::files::kMaxCredentialFileBytes;

inline constexpr std::string_view kUsersFileHeader = "# username:argon2_hash:rw|r|w|deny";

}  // namespace vantrel::config
