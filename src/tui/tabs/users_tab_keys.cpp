/*
 * Applies the Users tab's keys to the user list, the selection, and the editor or picker state in
 * the app. Moving, adding and importing need no selected user, so they come before the range check
 * on users_row; everything after it may index the list. Of these keys only the generated device
 * key talks to the daemon directly.
 */
#include "tui/tabs/users_tab_keys.hpp"

#include <fmt/format.h>

#include "config/users.hpp"
#include "file_picker/file_picker.hpp"

namespace vantrel::tui {
namespace {

void open_user_editor(TuiApp& app, EditField field, std::size_t index, std::string text) {
    app.edit = EditState{.field = field, .index = index, .text = std::move(text)};
}

void generate_device_key(TuiApp& app, DaemonLink& link, config::BrokerUser& user) {
    const std::string key = config::generate_key();
    // On an error nothing else has happened yet: no dirty mark, no push, and the clipboard is
    // untouched.
    if (auto err = user.set_password(key)) {
        app.status = std::move(*err);
        return;
    }
    // Set before the push and kept whatever the push returns, as its result is dropped.
    app.dirty = true;
    (void)push_settings_to_daemon(link, app.settings);
    app.copy_to_clipboard(key);
    app.status = fmt::format("{} [{}]: {}", app.lang.status_key_copied, user.username, key);
}

}  // namespace

void handle_users_key(const KeyEvent& k, TuiApp& app, DaemonLink& link) {
    auto& users = app.settings.users;
    if (k.code == KeyCode::Up || is_char(k, U'k')) {
        if (app.users_row >= users.size()) {
            app.users_row = users.empty() ? 0 : users.size() - 1;
        } else if (app.users_row > 0) {
            --app.users_row;
        }
        return;
    }
    if (k.code == KeyCode::Down || is_char(k, U'j')) {
        // Adding to the row rather than subtracting from the size avoids wrapping when the list is
        // empty.
        if (app.users_row + 1 < users.size()) ++app.users_row;
        return;
    }
    if (is_char(k, U'a')) {
        open_user_editor(app, EditField::NewUser, 0, {});
        return;
    }
    if (is_char(k, U'i')) {
        app.picker = FilePicker::open(EditField::UsersImport, "", false);
        return;
    }
    if (app.users_row >= users.size()) return;  // nothing selected
    const std::size_t row = app.users_row;
    auto& user = users[row];
    if (is_char(k, U' ')) {
        user.enabled = !user.enabled;
        app.dirty = true;
    } else if (is_char(k, U'r')) {
        user.can_read = !user.can_read;
        app.dirty = true;
    } else if (is_char(k, U'w')) {
        user.can_write = !user.can_write;
        app.dirty = true;
    } else if (k.code == KeyCode::Enter || is_char(k, U'e')) {
        open_user_editor(app, EditField::RenameUser, row, user.username);
    } else if (is_char(k, U'p')) {
        open_user_editor(app, EditField::UserPassword, row, {});
    } else if (is_char(k, U'd')) {
        // The name is taken out before the erase, since `user` refers into the vector and the
        // status still needs it.
        const std::string name = std::move(user.username);
        users.erase(users.begin() + static_cast<std::ptrdiff_t>(row));
        // Deleting row 2 of 3 moves the selection to 1. Elsewhere the next user slides into the
        // same row.
        if (app.users_row >= users.size() && app.users_row > 0) --app.users_row;
        app.dirty = true;
        app.status = fmt::format("{}: {}", app.lang.users_deleted, name);
    } else if (is_char(k, U'g')) {
        generate_device_key(app, link, user);
    }
}

}  // namespace vantrel::tui
