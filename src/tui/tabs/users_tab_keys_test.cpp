/*
 * Drives the Users tab without a screen: keys go to handle_users_key, and finished edits and
 * picked files go straight to apply_edit and apply_picked_path. The fixture supplies a scripted
 * daemon, a link to it, an app, and a clipboard that collects into a vector. What the daemon was
 * sent tells changes that wait in the app from those that are pushed. One test goes through
 * dispatch_event instead, so that typed characters, Enter and Esc reach the open line editor.
 */
#include "tui/tabs/users_tab_keys.hpp"

#include <gtest/gtest.h>

#include "broker/auth/providers/password_hash.hpp"
#include "config/users.hpp"
#include <fstream>

#include "config/temp_dir_for_tests.hpp"
#include "tui/event_loop.hpp"
#include "tui/tabs/settings_tab.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

namespace req = control::request;
namespace resp = control::response;
using quenlo::broker::auth::providers::verify_password;
using testing::make_app;
using testing::ScriptedDaemon;

struct UsersKeys : ::testing::Test {
    ScriptedDaemon daemon;
    // Members are built in the order they are declared, so the daemon has to stay above the link
    // made from it.
    DaemonLink link = daemon.link(true);
    TuiApp app = make_app();
    std::vector<std::string> clipboard;

    UsersKeys() {
        // Each copy is kept as its own entry, so a test can count the copies as well as read them.
        app.copy_to_clipboard = [this](std::string_view t) { clipboard.emplace_back(t); };
    }
    // Only the name is given, so the rest are BrokerUser's defaults: enabled, with read and write
    // allowed.
    void with_users(std::initializer_list<const char*> names) {
        for (const char* n : names) app.settings.users.push_back(config::BrokerUser{.username = n});
    }
    void press(const KeyEvent& k) { handle_users_key(k, app, link); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& u : app.settings.users) out.push_back(u.username);
        return out;
    }
};

TEST_F(UsersKeys, WithoutAUserOnlyAddAndNothingElseActs) {
    // The i key is not in this list because it opens the picker even when there is no user.
    for (const KeyEvent k : {key_char(' '), key_char('r'), key_char('w'), key_char('d'), key_char('g'),
                             key_char('p'), key_char('e'), key(KeyCode::Enter), key(KeyCode::Up), key(KeyCode::Down)}) {
        press(k);
        EXPECT_FALSE(app.edit) << static_cast<int>(k.ch);
        EXPECT_FALSE(app.dirty);
        EXPECT_EQ(app.users_row, 0u);
    }
    EXPECT_TRUE(daemon.sent.empty());
    EXPECT_TRUE(clipboard.empty());
    press(key_char('a'));
    ASSERT_TRUE(app.edit);
    EXPECT_EQ(app.edit->field, EditField::NewUser);
    EXPECT_EQ(app.edit->text, "");
}

// The daemon may send a shorter list while a later row is selected.
TEST_F(UsersKeys, ARowPastAShorterListSelectsNothingUntilMovedBack) {
    with_users({"ann", "bob"});
    // Any row from 2 up is outside this list, and 5 is far enough that one step up by plain
    // counting would still miss it.
    app.users_row = 5;
    for (const KeyEvent k : {key_char(' '), key_char('r'), key_char('w'), key_char('d'), key_char('g'),
                             key_char('p'), key_char('e'), key(KeyCode::Down)}) {
        press(k);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"ann", "bob"}));
    // Comparing the whole record also catches a flag flipped on the last user by mistake.
    EXPECT_EQ(app.settings.users[1], (config::BrokerUser{.username = "bob"}));
    EXPECT_FALSE(app.edit);
    EXPECT_FALSE(app.dirty);
    // From outside the list Up goes to the last user, row 1, rather than to row 4.
    press(key_char('k'));
    EXPECT_EQ(app.users_row, 1u);
    // Commits aimed at a row that has gone change nothing either.
    apply_edit(app, link, EditField::RenameUser, 7, "eve");
    apply_edit(app, link, EditField::UserPassword, 7, "secret");
    EXPECT_EQ(names(), (std::vector<std::string>{"ann", "bob"}));
    EXPECT_TRUE(app.settings.users[1].password_hash.empty());
}

TEST_F(UsersKeys, TogglesAndMovesActOnTheSelectedUser) {
    with_users({"ann", "bob", "cy"});
    press(key(KeyCode::Down));
    press(key_char('j'));
    press(key_char('j'));  // no row below the last
    EXPECT_EQ(app.users_row, 2u);
    // Back from row 2 to row 1, so the keys that follow act on bob.
    press(key_char('k'));
    press(key_char(' '));
    press(key_char('r'));
    press(key_char('w'));
    // The second w undoes the first, which is why bob ends up able to write but not to read.
    press(key_char('w'));
    const auto& bob = app.settings.users[1];
    EXPECT_FALSE(bob.enabled);
    EXPECT_FALSE(bob.can_read);
    EXPECT_TRUE(bob.can_write);
    EXPECT_TRUE(app.settings.users[0].enabled);
    EXPECT_TRUE(app.dirty);
    EXPECT_TRUE(daemon.sent.empty());  // they go with the next commit or save
    // From row 1 the first Up reaches row 0 and the second has to stay there.
    press(key(KeyCode::Up));
    press(key(KeyCode::Up));
    EXPECT_EQ(app.users_row, 0u);
}

TEST_F(UsersKeys, DeletingMovesTheSelectionOntoTheNewLastUser) {
    struct Case {
        const char* name;
        std::size_t row;
        std::vector<std::string> left;
        std::size_t row_after;
        const char* status;
    };
    // In the first two cases the row number stays and the next user moves into it. Only deleting
    // the last user steps the selection back, from 2 to 1.
    const Case cases[] = {
        {"first", 0, {"bob", "cy"}, 0, "Deleted user: ann"},
        {"middle", 1, {"ann", "cy"}, 1, "Deleted user: bob"},
        {"last", 2, {"ann", "bob"}, 1, "Deleted user: cy"},
    };
    for (const auto& c : cases) {
        app.settings.users.clear();
        with_users({"ann", "bob", "cy"});
        app.users_row = c.row;
        press(key_char('d'));
        EXPECT_EQ(names(), c.left) << c.name;
        EXPECT_EQ(app.users_row, c.row_after) << c.name;
        EXPECT_EQ(app.status, c.status) << c.name;
    }
    // With a single user the selection is already 0 and must not step below it, where an unsigned
    // value would wrap.
    app.settings.users.clear();
    with_users({"solo"});
    app.users_row = 0;
    press(key_char('d'));
    EXPECT_TRUE(app.settings.users.empty());
    EXPECT_EQ(app.users_row, 0u);
}

TEST_F(UsersKeys, EditorsOpenOnTheSelectedUserAndReplaceAnOpenOne) {
    with_users({"ann", "bob"});
    app.users_row = 1;
    // An editor left open on a Settings field, which the next key has to replace completely.
    app.edit = EditState{.field = EditField::MqttPort, .text = "18"};
    press(key_char('e'));
    ASSERT_TRUE(app.edit);
    EXPECT_EQ(app.edit->field, EditField::RenameUser);
    EXPECT_EQ(app.edit->index, 1u);
    // Renaming starts from the current name, while the password editor further down starts empty.
    EXPECT_EQ(app.edit->text, "bob");
    press(key_char('p'));
    EXPECT_EQ(app.edit->field, EditField::UserPassword);
    EXPECT_EQ(app.edit->text, "");
}

TEST_F(UsersKeys, GeneratedKeyBecomesThePasswordGoesToTheDaemonAndTheClipboard) {
    with_users({"ann", "dev"});
    app.users_row = 1;
    // Scripts the reply to the one push that the key press makes.
    daemon.answers = {resp::Ok{"settings updated"}};
    press(key_char('g'));
    ASSERT_EQ(clipboard.size(), 1u);
    const std::string key = clipboard[0];
    EXPECT_TRUE(key.starts_with("kvh_"));
    EXPECT_EQ(app.status, "Key (copied) [dev]: " + key);
    const auto& dev = app.settings.users[1];
    // The check uses the text from the clipboard, prefix included, so what was copied is exactly
    // what logs in.
    EXPECT_TRUE(verify_password(key, dev.password_hash));
    EXPECT_TRUE(dev.password.empty());
    // The daemon's Ok does not clear the mark.
    EXPECT_TRUE(app.dirty);
    ASSERT_EQ(daemon.sent.size(), 1u);
    // get_if gives null when the request is of another kind, so the check below must stop the test
    // before the pointer is used.
    const auto* pushed = std::get_if<req::SetSettings>(&daemon.sent[0]);
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(pushed->settings.users[1].password_hash, dev.password_hash);
}

TEST_F(UsersKeys, CommitsOfTheUserEditors) {
    with_users({"ann"});
    // A name of spaces alone counts as nothing typed. The next commit shows that outer spaces are
    // cut from a real name.
    apply_edit(app, link, EditField::NewUser, 0, "   ");
    EXPECT_EQ(names(), (std::vector<std::string>{"ann"}));
    EXPECT_FALSE(app.dirty);
    apply_edit(app, link, EditField::NewUser, 0, "  dev7 ");
    EXPECT_EQ(names(), (std::vector<std::string>{"ann", "dev7"}));
    // The user just added becomes the selected one.
    EXPECT_EQ(app.users_row, 1u);
    EXPECT_EQ(app.settings.users[1], (config::BrokerUser{.username = "dev7"}));
    apply_edit(app, link, EditField::RenameUser, 0, " ");
    // Keeping the same name must not be refused as taken, nor change the list.
    apply_edit(app, link, EditField::RenameUser, 1, "dev7");  // its own name
    apply_edit(app, link, EditField::RenameUser, 1, "dev8");
    EXPECT_EQ(names(), (std::vector<std::string>{"ann", "dev8"}));

    apply_edit(app, link, EditField::UserPassword, 1, "s3cret!");
    EXPECT_EQ(app.status, "Password updated for dev8");
    EXPECT_TRUE(verify_password("s3cret!", app.settings.users[1].password_hash));
    EXPECT_TRUE(app.settings.users[0].password_hash.empty());
    // Kept to show that the refused password below leaves the earlier one in force. Unlike a name,
    // a password with outer spaces is turned down, not trimmed.
    const std::string hash = app.settings.users[1].password_hash;
    apply_edit(app, link, EditField::UserPassword, 1, " padded ");
    EXPECT_EQ(app.status, "Пароль не должен начинаться или заканчиваться пробельным символом");
    EXPECT_EQ(app.settings.users[1].password_hash, hash);
    // Every commit goes to the daemon, whether it changed anything or not.
    EXPECT_EQ(daemon.sent.size(), 7u);
}

// Names come in as the console's `user add` takes them: a taken name or one the
// name rule refuses is turned down in the console's words, and nothing changes.
TEST_F(UsersKeys, NewAndRenamedUsersKeepTheConsolesNameRules) {
    with_users({"carol", "dave"});
    struct Case {
        EditField field;
        std::size_t index;
        std::string text;
        std::string status;
    };
    // The status quotes the refused name with its control bytes spelled out, ESC as the four
    // characters \x1B, so no raw escape sequence reaches the terminal through it.
    const std::string control = "Ошибка: Имя пользователя 'mallory\\x1B]2;PWNED\\x07\\x1B[2J' не должно содержать "
                                "пробелы и управляющие символы";
    // " carol " shows that outer spaces are cut before the check for a taken name, while the space
    // inside "dev 7" breaks the name rule.
    const std::vector<Case> cases = {
        {EditField::NewUser, 0, "mallory\x1b]2;PWNED\x07\x1b[2J", control},
        {EditField::RenameUser, 1, "mallory\x1b]2;PWNED\x07\x1b[2J", control},
        {EditField::NewUser, 0, "carol", "Пользователь 'carol' уже существует"},
        {EditField::NewUser, 0, " carol ", "Пользователь 'carol' уже существует"},
        {EditField::RenameUser, 1, "carol", "Пользователь 'carol' уже существует"},
        {EditField::NewUser, 0, "dev 7", "Ошибка: Имя пользователя 'dev 7' не должно содержать пробелы и управляющие символы"},
        {EditField::NewUser, 0, "a:b", "Ошибка: Имя пользователя 'a:b' не должно содержать ':'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Several cases expect the same words, so a status left from the one before could hide a
        // missing message.
        app.status.clear();
        apply_edit(app, link, c.field, c.index, c.text);
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(names(), (std::vector<std::string>{"carol", "dave"}));
        EXPECT_FALSE(app.dirty);
    }
}

TEST_F(UsersKeys, TheLineEditorTypesCommitsAndCancels) {
    with_users({"ann"});
    app.tab = kTabUsers;
    // Sends keys the way the running program does, where the tab decides who gets them and an open
    // editor takes them first.
    const auto send = [&](const KeyEvent& k) { dispatch_event(k, app, link); };
    send(key_char('p'));
    // The letter p opened the editor a moment ago, but here it is typed as text, because the
    // editor is now open.
    for (char32_t c : std::u32string(U"pässx")) send(key_char(c));
    send(key(KeyCode::Backspace));
    EXPECT_EQ(app.edit->text, "päss");
    send(key(KeyCode::Enter));
    EXPECT_FALSE(app.edit);
    EXPECT_TRUE(verify_password("päss", app.settings.users[0].password_hash));

    send(key_char('e'));
    // The editor holds "annz" at this point, and Esc has to drop it without renaming ann.
    send(key_char('z'));
    send(key(KeyCode::Esc));
    EXPECT_FALSE(app.edit);
    EXPECT_EQ(app.status, "Input cancelled");
    EXPECT_EQ(app.settings.users[0].username, "ann");
}

TEST_F(UsersKeys, ImportOpensThePickerAndMergesTheChosenFile) {
    const config::TempDir tmp;
    const auto dir = tmp.path();
    with_users({"ann"});
    // One comment line, one new user and one whose name is already in the list.
    std::ofstream(dir / "users.txt") << "# username:argon2_hash:rw|r|w|deny\nbob:pw1:r\nann:pw2:rw\n";
    press(key_char('i'));
    ASSERT_TRUE(app.picker);
    EXPECT_EQ(app.picker->target, EditField::UsersImport);
    EXPECT_FALSE(app.picker->dir_only);
    // The test calls apply_picked_path itself, so it also closes the picker itself.
    app.picker.reset();
    apply_picked_path(app, EditField::UsersImport, (dir / "users.txt").string());
    // The count covers both entries of the file, the updated ann as well as the new bob. The list
    // keeps ann first and without a duplicate, although the file names bob first.
    EXPECT_EQ(app.status, "Imported users: 2");
    EXPECT_EQ(names(), (std::vector<std::string>{"ann", "bob"}));
    EXPECT_TRUE(app.dirty);

    // Cleared so that the last check can tell that a failed import does not mark the settings as
    // changed.
    app.dirty = false;
    apply_picked_path(app, EditField::UsersImport, (dir / "missing.txt").string());
    EXPECT_NE(app.status.find("missing.txt"), std::string::npos) << app.status;
    EXPECT_EQ(names(), (std::vector<std::string>{"ann", "bob"}));
    EXPECT_FALSE(app.dirty);
}

}  // namespace
}  // namespace vantrel::tui
