// The commits of the line editor and of the file picker.
#include <charconv>
#include <fmt/format.h>

#include "config/text.hpp"
#include "config/users_file.hpp"
#include "console_cmd/user_commands.hpp"
#include "lang/lang_select.hpp"
#include "tui/tabs/settings_tab.hpp"
#include "tui/tabs/settings_tab_fields.hpp"

namespace vantrel::tui {
namespace {

// New and renamed accounts keep the console's rules, in its words: no taken
// name, nothing the name rule refuses.
void add_user(TuiApp& app, std::string_view name) {
    // A blank name arrives here already trimmed to empty and is dropped without a message.
    if (name.empty()) return;
    if (auto refused = console_cmd::refused_user_name(name, app.settings)) {
        app.status = std::move(*refused);
        return;
    }
    app.settings.users.push_back(config::BrokerUser{.username = std::string(name)});
    // Selects the new account: with two accounts in the list, users_row becomes 1.
    app.users_row = app.settings.users.size() - 1;
    app.dirty = true;
}

void rename_user(TuiApp& app, std::size_t index, std::string_view name) {
    // The index was fixed when the editor opened, so it is checked against the list as it is now;
    // index 5 with two accounts does nothing.
    if (name.empty() || index >= app.settings.users.size()) return;
    if (auto refused = console_cmd::refused_user_name(name, app.settings, index)) {
        app.status = std::move(*refused);
        return;
    }
    app.settings.users[index].username = std::string(name);
    app.dirty = true;
}

// The password goes to the hasher as typed and appears nowhere else.
void set_user_password(TuiApp& app, std::size_t index, const std::string& password) {
    if (index >= app.settings.users.size()) return;
    auto& user = app.settings.users[index];
    // A returned error goes to the status line and leaves `dirty` as it was.
    if (auto err = user.set_password(password)) {
        app.status = *err;
        return;
    }
    app.dirty = true;
    app.status = fmt::format("{} {}", app.lang.users_password_updated, user.username);
}

}  // namespace

// Writes `port` and `dirty` only once the whole text has passed, so a refused text leaves both
// untouched.
void parse_port_field(std::string_view text, std::uint16_t& port, bool& dirty, std::string& status,
                      const std::string& error_text) {
    std::string_view digits = text;
    // std::from_chars accepts no leading plus, so one is removed here. "++80" still starts with a
    // plus afterwards and fails the digit check.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint16_t value = 0;
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "65536" fails with an out-of-range error, "0" parses but is refused as zero, and "00042"
    // passes as 42.
    if (!all_digits || ec != std::errc{} || end != digits.data() + digits.size() || value == 0) {
        status = error_text;
        return;
    }
    port = value;
    dirty = true;
}

// Tries the field as a port, then as the password, then as a plain text, and leaves the rest to
// the switch. The push at the end runs on every path, so a refused value sends the record without
// that change.
void apply_edit(TuiApp& app, DaemonLink& link, EditField field, std::size_t index, std::string text) {
    // `t` is a view into `text`, so a branch that moves `text` away must not read `t` afterwards.
    const std::string_view t = config::trim(text);
    auto& s = app.settings;
    if (auto* port = port_field(s, field)) {
        parse_port_field(t, *port, app.dirty, app.status, app.lang.err_bad_port);
    } else if (field == EditField::BridgePassword) {
        // This branch has to come before the text_field one: that lookup finds the password too
        // and would store the trimmed `t`.
        s.bridge.password = std::move(text);
        app.dirty = true;
    } else if (auto* value = text_field(s, field)) {
        *value = std::string(t);
        app.dirty = true;
    } else {
        switch (field) {
            case EditField::StorageDir:
                s.storage_dir = t.empty() ? std::nullopt : std::optional<std::string>(t);
                app.dirty = true;
                break;
            case EditField::NewUser: add_user(app, t); break;
            case EditField::RenameUser: rename_user(app, index, t); break;
            // Passes the untrimmed text, since spaces may be part of a password.
            case EditField::UserPassword: set_user_password(app, index, text); break;
            case EditField::UsersImport:
            case EditField::LanguageFile: apply_picked_path(app, field, std::move(text)); break;
            default: break;
        }
    }
    (void)push_settings_to_daemon(link, app.settings);
}

void apply_picked_path(TuiApp& app, EditField target, std::string path) {
    auto& s = app.settings;
    switch (target) {
        case EditField::StorageDir:
            // Trimming only decides whether the path is blank; a path that is kept is stored with
            // its spaces, unlike one committed through apply_edit.
            s.storage_dir = config::trim(path).empty() ? std::nullopt : std::optional<std::string>(std::move(path));
            app.dirty = true;
            break;
        // text_field has a pointer for each of these four targets, which the unchecked dereference
        // relies on.
        case EditField::TlsCert:
        case EditField::TlsKey:
        case EditField::TlsCa:
        case EditField::BridgeCa:
            *text_field(s, target) = std::move(path);
            app.dirty = true;
            break;
        case EditField::UsersImport: {
            auto imported = config::import_users(path, s.users, s.bridge.client_id);
            // A failed import shows its error and returns before `dirty` is set.
            if (!imported) {
                app.status = imported.error();
                return;
            }
            app.dirty = true;
            app.status = fmt::format("{}: {}", app.lang.status_users_imported, imported->count);
            break;
        }
        case EditField::LanguageFile: {
            // The pack is loaded before anything is replaced, so a bad file leaves both the
            // current pack and the stored path alone.
            auto pack = lang::load_lang_pack(path);
            if (!pack) {
                app.status = pack.error();
                return;
            }
            app.lang = std::move(*pack);
            s.language = std::move(path);
            app.dirty = true;
            // Read after the swap, so the message appears in the newly loaded language.
            app.status = app.lang.status_lang_loaded;
            break;
        }
        default: break;
    }
}

}  // namespace vantrel::tui
