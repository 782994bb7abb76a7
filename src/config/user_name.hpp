#pragma once
// The one rule for account names, applied on every road an account takes:
// the console and the terminal interface before they add or rename, the users
// import, the settings loader, and the translation into the derived password
// and ACL files.
//
// A name must survive both derived files unchanged: the password file is
// "name:hash" lines with "#" comments, the ACL file is six words separated by
// white space, "*" there means every client, and the bridge logs in under its
// client identifier with a rule of its own. So a name is refused when it is
// empty, holds white space or a control character, holds ":", begins with "#",
// is "*", or equals the bridge's client identifier as the bridge's ACL rule
// writes it (`acl_name`); bytes that are not UTF-8 are refused too.
//
//   user_name_problem("alice", "vantrel_bridge")      -> none
//   user_name_problem("a b", "vantrel_bridge")        -> "Имя пользователя 'a b' не должно содержать ..."
//
// A name also belongs to one account only: the password file and the ACL
// file key everything by name, so two accounts of one name would lend one
// the password and the other the rights. Names are the same when they are
// equal byte for byte ("Bob" and "bob" are two accounts), the comparison by
// which the console and the Users tab find an account and refuse a taken name.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace vantrel::config {

// The reason `name` cannot be an account name, as a Russian message naming it,
// or none when it can.
std::optional<std::string> user_name_problem(std::string_view name, std::string_view bridge_client_id);

// The first name, in list order, found on a second account, or none.
std::optional<std::string_view> repeated_user_name(std::span<const BrokerUser> users);

// `text` with control characters and invalid bytes shown as \xNN, for messages
// that quote what an operator typed.
std::string printable(std::string_view text);

}  // namespace vantrel::config
