/*
 * Runs the `user` sub-commands against the settings record the caller passes in and turns each
 * result into a ConsoleOutcome. console_user picks a handler by the first word and hands it the
 * remaining words; the handler checks its arguments, edits the list in place and answers. Names
 * given to add, rename and genkey are checked before they enter the list. A reply made by
 * console_change tells the caller that the list was edited; errors and plain answers do not,
 * unless a handler sets settings_changed itself. refused_new_accounts applies the same name checks
 * to a whole replacement list.
 */
#include "console_cmd/user_commands.hpp"

#include <algorithm>
#include <unordered_set>

#include "config/accounts.hpp"
#include "config/text.hpp"
#include "config/user_name.hpp"
#include "config/users.hpp"
#include "config/users_file.hpp"
#include "console_cmd/clipboard.hpp"
#include "console_cmd/words.hpp"

namespace vantrel::console_cmd {
namespace {

using config::BrokerUser;
using config::StandaloneBrokerConfig;

const char* flag(bool b) { return b ? "true" : "false"; }

ConsoleOutcome not_found(const std::string& name) {
    return console_error_outcome("Пользователь '" + name + "' не найден");
}

ConsoleOutcome failed(const std::string& message) { return console_error_outcome("Ошибка: " + message); }

// Shared by the single-name check and refused_new_accounts, so the name may come from a whole
// settings record and not only from a typed word; it goes through config::printable before it
// joins the text.
std::string taken(std::string_view name) { return "Пользователь '" + config::printable(name) + "' уже существует"; }

// The account name rule of the settings (config/user_name.hpp): a name that
// the derived password or ACL file would mangle is refused here already.
std::optional<std::string> bad_name(std::string_view name, const StandaloneBrokerConfig& s) {
    // The bridge's client_id is passed along because an account may not share that name. The
    // result is ready console text, prefix included, so callers hand it on unchanged.
    if (auto problem = config::user_name_problem(name, s.bridge.client_id)) return "Ошибка: " + *problem;
    return std::nullopt;
}

// Lets a handler leave with one line, `if (auto no = refused(...)) return *no;`: no text means the
// name is accepted and the handler goes on.
std::optional<ConsoleOutcome> refused(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return console_error_outcome(std::move(*text));
}

struct Rights {
    bool read;
    bool write;
};

// Strict counterpart of genkey_rights: an unknown word gives no rights at all, so acl can refuse
// it instead of guessing. Each word sets both flags, so "w" means write without read, not write
// added to what was there.
std::optional<Rights> acl_rights(std::string_view word) {
    const std::string w = lower(word);
    if (w == "r" || w == "read") return Rights{true, false};
    if (w == "w" || w == "write") return Rights{false, true};
    if (w == "rw" || w == "readwrite") return Rights{true, true};
    if (w == "-" || w == "deny" || w == "none") return Rights{false, false};
    return std::nullopt;
}

// genkey is lenient: anything it does not know means read and write.
Rights genkey_rights(std::string_view word) {
    const std::string w = lower(word);
    if (w == "r" || w == "read") return {true, false};
    if (w == "w" || w == "write") return {false, true};
    // "none" is not matched here, unlike in acl_rights, so `genkey dev none` falls through to read
    // and write.
    if (w == "-" || w == "deny") return {false, false};
    return {true, true};
}

ConsoleOutcome list(const StandaloneBrokerConfig& s, std::string_view no_users_text) {
    if (s.users.empty()) return console_answer(std::string(no_users_text));
    ConsoleOutcome o;
    for (const auto& u : s.users) {
        // The client_id takes part because an account named like the bridge counts as having no
        // password, even when it holds a valid hash.
        const bool has_pass = config::has_password(u, s.bridge.client_id);
        o.lines.push_back("  " + u.username + " [" + (u.enabled ? "on" : "off") + "] [R:" + flag(u.can_read) +
                          " W:" + flag(u.can_write) + "] " + (has_pass ? "(argon2 hash)" : "(no pass)"));
    }
    return o;
}

ConsoleOutcome add(std::span<const std::string> a, StandaloneBrokerConfig& s) {
    if (a.empty()) return console_error_outcome("Использование: user add <name> [password]");
    // No position is passed, so a match with any account in the list refuses the name.
    if (auto no = refused(refused_user_name(a[0], s))) return *no;
    BrokerUser user{.username = a[0]};
    if (a.size() > 1) {
        // The password is hashed on a local account, before the push_back, so a hashing failure
        // leaves the list as it was. Without a password word the account is added with none.
        if (auto err = user.set_password(a[1])) return failed(*err);
    }
    s.users.push_back(std::move(user));
    return console_change("OK: добавлен пользователь '" + a[0] + "'");
}

ConsoleOutcome del(std::span<const std::string> a, StandaloneBrokerConfig& s, std::size_t& selected) {
    if (a.empty()) return console_error_outcome("Использование: user del <name>");
    // Erases every account of that name, not just the first, so no namesake stays behind with its
    // own password and rights.
    const auto removed = std::erase_if(s.users, [&](const BrokerUser& u) { return u.username == a[0]; });
    if (removed == 0) return not_found(a[0]);
    if (selected != 0 && selected >= s.users.size()) --selected;
    return console_change("OK: удалён '" + a[0] + "'");
}

ConsoleOutcome rename(std::span<const std::string> a, StandaloneBrokerConfig& s) {
    if (a.size() < 2) return console_error_outcome("Использование: user rename <old> <new>");
    BrokerUser* u = find_user(s.users, a[0]);
    if (!u) return not_found(a[0]);
    // The pointer's offset from the start of the vector is the account's position. Skipping it
    // lets `rename alice alice` through the duplicate check, while the name rule still applies.
    // The lookup comes first, so an unknown old name is reported before any problem with the new
    // one.
    if (auto no = refused(refused_user_name(a[1], s, static_cast<std::size_t>(u - s.users.data())))) return *no;
    u->username = a[1];
    return console_change("OK: " + a[0] + " -> " + a[1]);
}

ConsoleOutcome passwd(std::span<const std::string> a, StandaloneBrokerConfig& s) {
    if (a.size() < 2) return console_error_outcome("Использование: user passwd <name> <password>");
    BrokerUser* u = find_user(s.users, a[0]);
    if (!u) return not_found(a[0]);
    if (auto err = u->set_password(a[1])) return failed(*err);
    return console_change("OK: Argon2-хэш обновлён для '" + a[0] + "'");
}

ConsoleOutcome genkey(std::span<const std::string> a, StandaloneBrokerConfig& s, bool copy_key) {
    if (a.empty()) return console_error_outcome("Использование: user genkey <name> [r|w|rw]");
    // A missing word counts as "rw", and this holds for existing accounts too: `genkey carol` on
    // an account without rights gives it both.
    const Rights rights = genkey_rights(a.size() > 1 ? std::string_view(a[1]) : std::string_view("rw"));
    const std::string key = config::generate_key();
    // An existing account keeps its place, its name and its enabled flag; only the rights and the
    // password are replaced. Its name is not checked again, so an account loaded with a bad name
    // can still get a key.
    if (BrokerUser* u = find_user(s.users, a[0])) {
        u->can_read = rights.read;
        u->can_write = rights.write;
        if (auto err = u->set_password(key)) {
            ConsoleOutcome o = failed(*err);
            o.settings_changed = true;  // the new rights stay
            return o;
        }
    } else {
        // find_user has just found no such account, so only the name rule is left to check here,
        // not duplicates.
        if (auto no = refused(bad_name(a[0], s))) return *no;
        BrokerUser user{.username = a[0], .can_read = rights.read, .can_write = rights.write};
        if (auto err = user.set_password(key)) return failed(*err);
        s.users.push_back(std::move(user));
    }
    // Reached only once the hash is stored, so a failed command never leaves a key on the
    // clipboard that opens nothing.
    if (copy_key) copy_to_clipboard(key);
    return console_change("OK: " + a[0] + " | ключ (показывается 1 раз): " + key);
}

ConsoleOutcome import(std::span<const std::string> a, StandaloneBrokerConfig& s, const CommandFiles& files) {
    if (a.empty()) return console_error_outcome("Использование: user import <file>");
    auto prepared = files.users ? *files.users : prepare_users_file(a[0], s.bridge.client_id);
    if (!prepared) return failed(prepared.error());
    // merge_import edits s.users directly and can fail partway, so this copy is what tells a
    // partial merge from one that changed nothing.
    const auto before = s.users;
    auto result = config::merge_import(std::move(*prepared), s.users);
    if (!result) {
        ConsoleOutcome o = failed(result.error());
        // What was merged before the failure stays, and the caller must know the
        // list changed.
        o.settings_changed = s.users != before;
        return o;
    }
    ConsoleOutcome o = console_change("OK: импортировано пользователей: " + std::to_string(result->count));
    // One line per skipped entry follows the count, so the reply can be longer than a single line.
    o.lines.insert(o.lines.end(), result->skipped.begin(), result->skipped.end());
    return o;
}

// The underscore is needed because `export` is a C++ keyword. The settings are const here and the
// reply is a plain answer, so an export does not mark them as changed.
ConsoleOutcome export_(std::span<const std::string> a, const StandaloneBrokerConfig& s) {
    if (a.empty()) return console_error_outcome("Использование: user export <file>");
    auto result = config::export_users(a[0], s.users);
    if (!result) return failed(result.error());
    ConsoleOutcome o = console_answer("OK: выгружено пользователей (с Argon2-хэшами): " + std::to_string(result->count));
    o.lines.insert(o.lines.end(), result->skipped.begin(), result->skipped.end());
    return o;
}

ConsoleOutcome enable(std::span<const std::string> a, StandaloneBrokerConfig& s, bool on) {
    if (a.empty()) return console_error_outcome("Использование: user enable|disable <name>");
    BrokerUser* u = find_user(s.users, a[0]);
    if (!u) return not_found(a[0]);
    u->enabled = on;
    return console_change("OK: " + a[0] + " enabled=" + flag(on));
}

ConsoleOutcome acl(std::span<const std::string> a, StandaloneBrokerConfig& s) {
    if (a.size() < 2) return console_error_outcome("Использование: user acl <name> <r|w|rw|deny>");
    const auto rights = acl_rights(a[1]);
    // Checked before the account is looked up: `acl zed xyz` complains about the rights even when
    // there is no zed.
    if (!rights) return console_error_outcome("Права: r | w | rw | deny");
    BrokerUser* u = find_user(s.users, a[0]);
    if (!u) return not_found(a[0]);
    u->can_read = rights->read;
    u->can_write = rights->write;
    return console_change("OK: " + a[0] + " -> R:" + flag(u->can_read) + " W:" + flag(u->can_write));
}

}  // namespace

std::optional<std::string> refused_user_name(std::string_view name, const StandaloneBrokerConfig& settings,
                                             std::optional<std::size_t> renamed) {
    const auto& users = settings.users;
    // With no `renamed`, comparing the index to an empty optional is unequal for every i, so no
    // account is left out. Duplicates are looked for before the name rule, so a badly formed name
    // that is already in the list is reported as taken.
    for (std::size_t i = 0; i < users.size(); ++i)
        if (users[i].username == name && i != renamed) return taken(name);
    return bad_name(name, settings);
}

std::optional<std::string> refused_new_accounts(const std::vector<BrokerUser>& before,
                                                const StandaloneBrokerConfig& next) {
    // Holds views into the strings of `before`, which must stay unmodified until the loop below is
    // done.
    std::unordered_set<std::string_view> was;
    for (const auto& u : before) was.insert(u.username);
    for (const auto& user : next.users) {
        if (was.contains(user.username)) continue;
        if (auto no = bad_name(user.username, next)) return no;
    }
    // Runs over the whole list, old names included, and after the name rule, so a bad new name is
    // reported ahead of a duplicate.
    if (auto name = config::repeated_user_name(next.users)) return taken(*name);
    return std::nullopt;
}

// The match is case-sensitive. The pointer leads into the vector's storage, so adding or erasing
// accounts invalidates it; handlers finish with it before the list can grow or shrink.
BrokerUser* find_user(std::vector<BrokerUser>& users, std::string_view name) {
    for (auto& u : users)
        if (u.username == name) return &u;
    return nullptr;
}

ConsoleOutcome console_user(std::span<const std::string> args, StandaloneBrokerConfig& settings,
                            std::string_view no_users_text, std::size_t& selected_user, bool copy_key,
                            const CommandFiles& files) {
    if (args.empty()) return list(settings, no_users_text);
    const std::string& sub = args[0];
    // `sub` and `rest` refer to the caller's words without copying them. Handlers read only the
    // words they need, so extra ones are ignored.
    const auto rest = args.subspan(1);
    if (sub == "list") return list(settings, no_users_text);
    if (sub == "add") return add(rest, settings);
    if (sub == "del" || sub == "rm") return del(rest, settings, selected_user);
    if (sub == "rename") return rename(rest, settings);
    if (sub == "passwd") return passwd(rest, settings);
    if (sub == "genkey") return genkey(rest, settings, copy_key);
    if (sub == "import") return import(rest, settings, files);
    if (sub == "export") return export_(rest, settings);
    if (sub == "enable") return enable(rest, settings, true);
    if (sub == "disable") return enable(rest, settings, false);
    if (sub == "acl") return acl(rest, settings);
    return console_error_outcome("Неизвестная подкоманда user '" + sub + "'");
}

}  // namespace vantrel::console_cmd
