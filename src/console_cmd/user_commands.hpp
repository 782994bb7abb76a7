#pragma once
// The console's `user` command (and `users`, which is `user list`): accounts of
// the settings' users list, edited in the record passed in.
//
//   user add alice s3cret    -> "OK: добавлен пользователь 'alice'"   (only the hash is kept)
//   user acl alice r         -> "OK: alice -> R:true W:false"
//   user genkey dev w        -> "OK: dev | ключ (показывается 1 раз): kvh_..."
//   user LIST                -> "Неизвестная подкоманда user 'LIST'"
//
// Passwords never appear in a reply; a generated key is shown once, since only
// its hash is stored.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "console_cmd/command_files.hpp"
#include "console_cmd/console_outcome.hpp"

namespace vantrel::console_cmd {

// `no_users_text`: the language pack's text for an empty list. `selected_user`:
// the caller's selected row, kept on the same account by `del`. `copy_key`:
// `genkey` also puts the key on the terminal's clipboard. `files`: `import`
// takes the list read there, and reads it itself when it is not.
ConsoleOutcome console_user(std::span<const std::string> args, config::StandaloneBrokerConfig& settings,
                            std::string_view no_users_text, std::size_t& selected_user, bool copy_key,
                            const CommandFiles& files = {});

// Why no account of `settings` may take `name`, as the console says it, or none:
// another account has it ("Пользователь '{}' уже существует"), or it breaks the
// account name rule ("Ошибка: " and that rule's text). `renamed`: the position
// of the account that would take the name; it may keep its own.
std::optional<std::string> refused_user_name(std::string_view name, const config::StandaloneBrokerConfig& settings,
                                             std::optional<std::size_t> renamed = std::nullopt);

// Why `next` may not replace settings whose accounts are `before`, in the same
// texts, or none: an account whose name is not among `before` breaks the name
// rule, or two accounts hold one name (config/user_name.hpp). A name already
// there passes the name rule as it is, so that settings loaded with an old
// mistake can still be changed; two accounts of one name never pass, since
// they would mix one's password with the other's rights.
std::optional<std::string> refused_new_accounts(const std::vector<config::BrokerUser>& before,
                                                const config::StandaloneBrokerConfig& next);

// The first account named exactly `name`, or null.
config::BrokerUser* find_user(std::vector<config::BrokerUser>& users, std::string_view name);

}  // namespace vantrel::console_cmd
