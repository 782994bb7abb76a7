#pragma once
// Which accounts of the settings the broker gets. An enabled account is given
// to the broker unless it has a problem:
//   - its name breaks the account name rule (user_name.hpp);
//   - its stored hash is not a well-formed Argon2 PHC string that the engine
//     can verify (a typo there would lock the user out with no word why);
//   - it has no hash and its plain password begins or ends with white space
//     (it would be trimmed into another password behind the user's back).
// Such an account is skipped and reported, never written to the derived
// files. Disabled accounts are never given to the broker and not judged.

#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace vantrel::config {

// The reason the account cannot be given to the broker, as a Russian message
// naming it, or none.
std::optional<std::string> account_problem(const BrokerUser& user, std::string_view bridge_client_id);

// The reason `hash` (already trimmed) is not a usable stored hash, or none.
std::optional<std::string> stored_hash_problem(std::string_view hash);

// The account has a password, as the users' lists show it: a stored hash
// (trimmed), or a plain password (trimmed) that a start hashes. An account
// with a problem is skipped, and the broker gets neither its hash nor its
// plain password (which stays unhashed): it has none to show.
bool has_password(const BrokerUser& user, std::string_view bridge_client_id);

}  // namespace vantrel::config
