#pragma once
// The texts of the two files that each broker start derives from the settings
// and writes into the runtime directory for the engine's authentication:
//
//   passwords.txt   one "name:PHC hash" line per account with a password, each
//                   ended by "\n" (empty when there is none)
//   acl.txt         rule lines joined by "\n", none after the last:
//                     user <bridge id> topic # permission readwrite     bridge enabled
//                     user <name> topic # permission <word>             each account
//                     user <name> topic $SYS/# permission read          ... that may read
//                     user * topic # permission readwrite               require_auth off
//                     user * topic $SYS/# permission read               require_auth off
//
// Only accounts that passed the account check reach these builders, so a name
// here holds no white space, ":" or leading "#" and is not "*".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace vantrel::config {

// A name as an ACL rule writes it: trimmed, each run of white space inside
// replaced by "_", so that the rule stays six words long.
std::string acl_name(std::string_view name);

// "readwrite", "read", "write" or "deny".
std::string_view acl_permission_word(const BrokerUser& user);

struct PasswordLine {
    std::string name;
    std::string hash;  // PHC string
};
std::string password_file_text(std::span<const PasswordLine> lines);

// `accounts`: the enabled accounts that passed the check, in settings order.
std::string acl_file_text(const StandaloneBrokerConfig& settings, std::span<const BrokerUser* const> accounts);

}  // namespace vantrel::config
