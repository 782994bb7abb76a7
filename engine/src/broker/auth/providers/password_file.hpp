#pragma once
// The password file: one account a line, "user name:PHC hash".
//
//   # accounts
//   alice:$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>
//   bob : $argon2i$v=16$m=4096,t=3,p=1$<salt>$<hash>
//
// Lines are trimmed; blank lines and "#" lines are skipped. A line is split at
// its first ":" (later ones belong to the hash) and both halves are trimmed
// again. A line without ":" or with an empty user name is reported with its
// number (every line counts) and skipped; a later line for a user replaces an
// earlier one. Hashes are not checked here: a bad one shows when it is used.

#include <string>
#include <string_view>
#include <unordered_map>

namespace quenlo::broker::auth::providers {

// User name (exact bytes) -> PHC hash.
using PasswordMap = std::unordered_map<std::string, std::string>;

// Parses the file's text; malformed lines are logged (WARN quenlo::broker::auth::providers) and skipped.
PasswordMap parse_password_text(std::string_view text);

}  // namespace quenlo::broker::auth::providers
