// The user sub-commands on a small account list: replies, flags, the list after
// and the selected row.
#include "console_cmd/user_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "broker/auth/providers/password_hash.hpp"
#include "config/temp_dir_for_tests.hpp"
#include "config/test_hashes.hpp"
#include "console_cmd/words.hpp"

namespace vantrel::console_cmd {
namespace {

using config::BrokerUser;
using config::StandaloneBrokerConfig;
using config::testing::kHashA;
using config::testing::kHashB;
using quenlo::broker::auth::providers::verify_password;
using Users = std::vector<BrokerUser>;
using UsersEdit = std::function<void(Users&)>;

// alice (hash, rw), bob (plain password only, r), carol (blank hash, disabled, deny)
Users sample() {
    // Fields left out keep their defaults: enabled, with read and write allowed. The edits in the
    // tests address these rows by index, alice 0, bob 1, carol 2, so the order matters.
    return {
        {.username = "alice", .password_hash = kHashA},
        {.username = "bob", .password = "pw", .can_write = false},
        {.username = "carol", .password_hash = "   ", .enabled = false, .can_read = false, .can_write = false},
    };
}

// Types a line the way the console would: split into words, then dispatched. `words` is a named
// local because console_user takes only a span over it. Copying the key is off, so genkey leaves
// the clipboard alone, and no pre-read files are given, so import opens the path itself.
ConsoleOutcome user(std::string_view args, StandaloneBrokerConfig& s, std::size_t& selected) {
    auto words = split_words(args);
    return console_user(words, s, "No users configured.", selected, false);
}

// Each case gives a command, its exact reply and the edit it should make to the sample list.
// Comparing the whole list afterwards also catches a command that touches the wrong account or a
// field it should leave alone. Commands that hash a password are tested separately, since their
// stored result cannot be written down as a fixed value.
TEST(ConsoleUsers, SubCommandsWithoutHashing) {
    struct Case {
        std::string args;
        std::vector<std::string> lines;
        UsersEdit edit;  // applied to sample(): the list after
        bool ok = true;
    };
    // For commands that must leave the list alone: listings, and every refusal.
    const UsersEdit none = [](Users&) {};
    // bob holds only a plain password and is still listed with a hash, because a start hashes it.
    // carol's hash is nothing but blanks and counts as no password.
    const std::vector<std::string> listing = {
        "  alice [on] [R:true W:true] (argon2 hash)",
        "  bob [on] [R:true W:false] (argon2 hash)",
        "  carol [off] [R:false W:false] (no pass)",
    };
    // Some cases fix the order of checks. "acl zed xyz" has neither a known account nor known
    // rights and must get the rights text, while "acl zed rw" gets as far as the account lookup.
    // "disable alice now" shows that a surplus word is ignored, and "acl bob W" that the rights
    // word may be in capitals and that write alone takes read away.
    const std::vector<Case> cases = {
        {"", listing, none},
        {"list", listing, none},
        {"LIST", {"Неизвестная подкоманда user 'LIST'"}, none, false},
        {"add alice", {"Пользователь 'alice' уже существует"}, none, false},
        {"add dave", {"OK: добавлен пользователь 'dave'"}, [](Users& u) { u.push_back({.username = "dave"}); }},
        {"add", {"Использование: user add <name> [password]"}, none, false},
        {"del bob", {"OK: удалён 'bob'"}, [](Users& u) { u.erase(u.begin() + 1); }},
        {"rm nobody", {"Пользователь 'nobody' не найден"}, none, false},
        {"del", {"Использование: user del <name>"}, none, false},
        {"rename alice dave", {"OK: alice -> dave"}, [](Users& u) { u[0].username = "dave"; }},
        // Two accounts under one name would log in with either's rights.
        {"rename alice bob", {"Пользователь 'bob' уже существует"}, none, false},
        {"rename alice", {"Использование: user rename <old> <new>"}, none, false},
        {"rename zed x", {"Пользователь 'zed' не найден"}, none, false},
        {"passwd alice", {"Использование: user passwd <name> <password>"}, none, false},
        {"passwd zed pw", {"Пользователь 'zed' не найден"}, none, false},
        {"enable carol", {"OK: carol enabled=true"}, [](Users& u) { u[2].enabled = true; }},
        {"disable alice now", {"OK: alice enabled=false"}, [](Users& u) { u[0].enabled = false; }},
        {"enable", {"Использование: user enable|disable <name>"}, none, false},
        {"acl alice r", {"OK: alice -> R:true W:false"}, [](Users& u) { u[0].can_write = false; }},
        {"acl bob W", {"OK: bob -> R:false W:true"}, [](Users& u) { u[1] = {.username = "bob", .password = "pw", .can_read = false}; }},
        {"acl carol READWRITE", {"OK: carol -> R:true W:true"},
         [](Users& u) { u[2].can_read = u[2].can_write = true; }},
        {"acl alice none", {"OK: alice -> R:false W:false"}, [](Users& u) { u[0].can_read = u[0].can_write = false; }},
        {"acl alice -", {"OK: alice -> R:false W:false"}, [](Users& u) { u[0].can_read = u[0].can_write = false; }},
        {"acl zed xyz", {"Права: r | w | rw | deny"}, none, false},
        {"acl zed rw", {"Пользователь 'zed' не найден"}, none, false},
        {"acl alice", {"Использование: user acl <name> <r|w|rw|deny>"}, none, false},
        {"genkey", {"Использование: user genkey <name> [r|w|rw]"}, none, false},
        // Names the derived password and ACL files would mangle are refused on the way in.
        {"add a:b", {"Ошибка: Имя пользователя 'a:b' не должно содержать ':'"}, none, false},
        {"add vantrel_bridge", {"Ошибка: Имя пользователя 'vantrel_bridge' совпадает с client_id моста"}, none, false},
        {"rename alice *", {"Ошибка: Имя пользователя не может быть '*'"}, none, false},
        {"genkey #dev", {"Ошибка: Имя пользователя '#dev' не должно начинаться с '#'"}, none, false},
        {"import", {"Использование: user import <file>"}, none, false},
        {"export", {"Использование: user export <file>"}, none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A default record already has a bridge client_id, which is what the "add vantrel_bridge"
        // case collides with.
        StandaloneBrokerConfig s;
        s.users = sample();
        // Built separately from s.users, so the expected edit and the command each work on their
        // own copy.
        Users expected = sample();
        c.edit(expected);
        std::size_t selected = 0;
        auto o = user(c.args, s, selected);
        EXPECT_EQ(o.lines, c.lines);
        EXPECT_EQ(o.ok, c.ok);
        // A change is expected exactly when the command succeeded and its edit alters the sample.
        // "list" succeeds with the list untouched, so it must report none, and so must every
        // refusal.
        EXPECT_EQ(o.settings_changed, c.ok && expected != sample());
        EXPECT_EQ(o.action, ConsoleAction::None);
        EXPECT_EQ(s.users, expected);
    }
}

// What may enter through the control channel's SetSettings: new accounts keep
// the name rule, and no name has two holders; an old name passes the rule.
TEST(ConsoleUsers, RefusedNewAccounts) {
    // Holds two old mistakes on purpose: "bad name" breaks the name rule, and "x" appears twice.
    // The cases then show which of them may be carried over into the next list.
    const Users before = {{.username = "alice"}, {.username = "bad name"}, {.username = "x"}, {.username = "x"}};
    struct Case {
        Users next;
        std::optional<std::string> refused;
    };
    // Dropping one "x" is enough for the list to pass, although "bad name" is still in it: its
    // name is among the old ones, so the rule is not asked. "mallory" is new, so its control
    // characters are refused, and the text shows them as visible escapes. A second "alice" is
    // refused even though the name is old, because the duplicate check covers the whole list.
    const std::vector<Case> cases = {
        // Two accounts of one name never pass, even when the list held them already.
        {before, "Пользователь 'x' уже существует"},
        {{{.username = "alice"}, {.username = "bad name"}, {.username = "x"}}, std::nullopt},
        {{{.username = "alice"}, {.username = "bad name"}}, std::nullopt},
        {{{.username = "alice"}, {.username = "bob"}}, std::nullopt},
        {{{.username = "alice"}, {.username = "mallory\x1b]2;PWNED\x07"}},
         "Ошибка: Имя пользователя 'mallory\\x1B]2;PWNED\\x07' не должно содержать пробелы и управляющие символы"},
        {{{.username = "alice"}, {.username = "alice", .can_write = false}}, "Пользователь 'alice' уже существует"},
        {{{.username = "x"}, {.username = "x"}, {.username = "x"}}, "Пользователь 'x' уже существует"},
    };
    for (const auto& c : cases) {
        StandaloneBrokerConfig next;
        next.users = c.next;
        // The last account's name labels a failure; every case has at least one account, so back()
        // is valid.
        EXPECT_EQ(refused_new_accounts(before, next), c.refused) << c.next.back().username;
    }
}

// The list says "(argon2 hash)" only for a password the broker gets: a stored
// hash, or a plain password a start hashes. An account the loader skips (a bad
// name, the bridge's client id, a stored hash that is none, a padded plain
// password) shows none, whichever password it holds.
TEST(ConsoleUsers, ListShowsNoPasswordForAccountsTheBrokerDoesNotGet) {
    struct Case {
        BrokerUser user;
        std::string line;
    };
    // Each row changes one thing that decides the password column. " pw " is refused for its
    // padding where "pw" passes, and "bad:hashed" and "vantrel_bridge" carry real hashes that do
    // not count because of the name. The [on] and [off] part comes from the enabled flag alone and
    // stays independent of the password text.
    const Case cases[] = {
        {{.username = "hashed", .password_hash = kHashA}, "  hashed [on] [R:true W:true] (argon2 hash)"},
        {{.username = "plain", .password = "pw"}, "  plain [on] [R:true W:true] (argon2 hash)"},
        {{.username = "padded", .password = " pw "}, "  padded [on] [R:true W:true] (no pass)"},
        {{.username = "bad:name", .password = "pw"}, "  bad:name [on] [R:true W:true] (no pass)"},
        {{.username = "vantrel_bridge", .password = "pw", .enabled = false},
         "  vantrel_bridge [off] [R:true W:true] (no pass)"},
        {{.username = "bad:hashed", .password_hash = kHashB}, "  bad:hashed [on] [R:true W:true] (no pass)"},
        {{.username = "junk", .password_hash = "junk"}, "  junk [on] [R:true W:true] (no pass)"},
        {{.username = "vantrel_bridge", .password_hash = kHashA}, "  vantrel_bridge [on] [R:true W:true] (no pass)"},
        {{.username = "blank", .password = " ", .password_hash = " "}, "  blank [on] [R:true W:true] (no pass)"},
    };
    for (const auto& c : cases) {
        StandaloneBrokerConfig s;
        // One account per list, so the reply is a single line and a mismatch points to one case.
        s.users = {c.user};
        std::size_t selected = 0;
        EXPECT_EQ(user("list", s, selected).lines, std::vector<std::string>{c.line}) << c.user.username;
    }
}

TEST(ConsoleUsers, EmptyListShowsThePackText) {
    StandaloneBrokerConfig s;
    std::size_t selected = 0;
    auto o = user("list", s, selected);
    // The text is the one the `user` helper passes in; the command adds nothing to it, and an
    // empty list is still a successful answer.
    EXPECT_EQ(o.lines, std::vector<std::string>{"No users configured."});
    EXPECT_TRUE(o.ok);
}

TEST(ConsoleUsers, DelRemovesEveryNamesakeAndKeepsTheSelectionInRange) {
    struct Case {
        std::size_t selected_before;
        std::size_t selected_after;
    };
    // Five rows, two of them "x"; three remain.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 3}}) {
        SCOPED_TRACE(c.selected_before);
        StandaloneBrokerConfig s;
        s.users = {{.username = "a"}, {.username = "x"}, {.username = "b"}, {.username = "x"}, {.username = "c"}};
        std::size_t selected = c.selected_before;
        auto o = user("del x", s, selected);
        EXPECT_EQ(o.lines, std::vector<std::string>{"OK: удалён 'x'"});
        EXPECT_EQ(s.users.size(), 3u);
        EXPECT_EQ(selected, c.selected_after);
    }
}

// Namesakes from an older settings file: passwd changes the first.
TEST(ConsoleUsers, PasswdChangesTheFirstOfNamesakes) {
    StandaloneBrokerConfig s;
    s.users = sample();
    // Renaming alice in place gives two bobs: the first with a stored hash, the second with only
    // the plain password "pw".
    s.users[0].username = "bob";
    std::size_t selected = 0;
    auto o = user("passwd bob n3w", s, selected);
    EXPECT_EQ(o.lines, std::vector<std::string>{"OK: Argon2-хэш обновлён для 'bob'"});
    EXPECT_TRUE(o.settings_changed);
    // The hash is checked with verify_password, the broker's own check, and not against a fixed
    // string.
    EXPECT_TRUE(verify_password("n3w", s.users[0].password_hash));
    // Setting a password leaves the plain field empty, so the account holds the hash alone.
    EXPECT_TRUE(s.users[0].password.empty());
    EXPECT_EQ(s.users[1].password, "pw") << "the second bob is untouched";
}

TEST(ConsoleUsers, AddWithPasswordKeepsOnlyTheHashAndNoReplyShowsIt) {
    StandaloneBrokerConfig s;
    std::size_t selected = 0;
    auto o = user("add bob s3cret", s, selected);
    // An assertion that stops the test, since the lines below index the first account.
    ASSERT_EQ(s.users.size(), 1u);
    EXPECT_EQ(o.lines, std::vector<std::string>{"OK: добавлен пользователь 'bob'"});
    EXPECT_TRUE(s.users[0].password.empty());
    EXPECT_TRUE(verify_password("s3cret", s.users[0].password_hash));
    // Later replies are searched as well: the listing must not reveal the first password, nor
    // `passwd` the one it has just set.
    for (auto args : {"list", "passwd bob other"}) {
        for (const auto& line : user(args, s, selected).lines) {
            EXPECT_EQ(line.find("s3cret"), std::string::npos);
            EXPECT_EQ(line.find("other"), std::string::npos);
        }
    }
}

// genkey either updates an account or creates one, and both paths must store a hash that matches
// the key shown. The key differs from run to run, so it is cut out of the reply and tested by its
// form and by verifying it against the hash.
TEST(ConsoleUsers, GenkeyRightsAndTheOneTimeKey) {
    struct Case {
        std::string args;
        bool read;
        bool write;
    };
    const std::vector<Case> cases = {
        {"genkey carol R", true, false},     // existing, disabled: stays disabled
        {"genkey dev", true, true},          // new
        {"genkey dev w", false, true},
        {"genkey dev deny", false, false},
        {"genkey dev xyz", true, true},
        {"genkey dev none", true, true},     // only acl knows "none"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        StandaloneBrokerConfig s;
        s.users = sample();
        std::size_t selected = 0;
        auto o = user(c.args, s, selected);
        // The size and prefix are asserted before the line is indexed and cut; without that, a
        // refused command would yield a meaningless key.
        ASSERT_EQ(o.lines.size(), 1u);
        const std::string name = split_words(c.args)[1];
        const std::string prefix = "OK: " + name + " | ключ (показывается 1 раз): ";
        ASSERT_TRUE(o.lines[0].starts_with(prefix)) << o.lines[0];
        const std::string key = o.lines[0].substr(prefix.size());
        // The 28 characters include the 4 of "kvh_", which leaves 24 for the generated part.
        EXPECT_EQ(key.size(), 28u);
        EXPECT_TRUE(key.starts_with("kvh_"));
        EXPECT_TRUE(o.settings_changed);
        const BrokerUser* u = find_user(s.users, name);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->can_read, c.read);
        EXPECT_EQ(u->can_write, c.write);
        // carol starts disabled and must stay so, since a new key does not enable an account; dev
        // is created with the default, enabled.
        EXPECT_EQ(u->enabled, name != "carol");
        EXPECT_TRUE(verify_password(key, u->password_hash));
        // dev is appended to the three sample accounts, making 4, while carol is updated in place,
        // leaving 3.
        EXPECT_EQ(s.users.size(), name == "dev" ? 4u : 3u);
    }
}

TEST(ConsoleUsers, ExportAndImportThroughFiles) {
    config::TempDir dir;
    StandaloneBrokerConfig s;
    // Both accounts have a stored hash, so both are exported and the count is 2 with no lines
    // about skipped ones.
    s.users = {{.username = "alice", .password_hash = kHashA}, {.username = "bob", .password_hash = kHashB, .can_read = false}};
    std::size_t selected = 0;
    const auto file = (dir.path() / "users.txt").string();

    auto o = user("export " + file, s, selected);
    EXPECT_EQ(o.lines, std::vector<std::string>{"OK: выгружено пользователей (с Argon2-хэшами): 2"});
    EXPECT_TRUE(o.ok);
    EXPECT_FALSE(o.settings_changed);

    StandaloneBrokerConfig other;
    // The target list already has a bob, without a password, and a zoe who is not in the file.
    // That makes one import cover an update, an addition and an account to leave alone.
    other.users = {{.username = "bob", .enabled = false}, {.username = "zoe"}};
    o = user("import " + file, other, selected);
    // The count covers updated and added accounts alike: bob and alice make 2, while zoe is not
    // counted.
    EXPECT_EQ(o.lines, std::vector<std::string>{"OK: импортировано пользователей: 2"});
    EXPECT_TRUE(o.settings_changed);
    ASSERT_EQ(other.users.size(), 3u);
    // bob keeps position 0 and takes the hash and the read right from the file. alice is new and
    // goes to the end, after zoe, so the list has 3 accounts.
    EXPECT_EQ(other.users[0].password_hash, kHashB);
    EXPECT_FALSE(other.users[0].can_read);
    EXPECT_EQ(other.users[2].username, "alice");

    const auto missing = (dir.path() / "nope.txt").string();
    const auto before = other.users;
    o = user("import " + missing, other, selected);
    ASSERT_EQ(o.lines.size(), 1u);
    // Only the start of the message is compared, since the reason after the path comes from the
    // failed read and can differ between systems.
    EXPECT_TRUE(o.lines[0].starts_with("Ошибка: Не удалось прочитать " + missing + ": ")) << o.lines[0];
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.settings_changed);
    // A file that cannot be read fails before any merging, so the list must equal the copy taken
    // just before, and no change is reported.
    EXPECT_EQ(other.users, before);

    // The parent directory does not exist, so the file cannot be created and the write error is
    // certain.
    const auto unwritable = (dir.path() / "no-such-dir" / "u.txt").string();
    o = user("export " + unwritable, s, selected);
    ASSERT_EQ(o.lines.size(), 1u);
    EXPECT_TRUE(o.lines[0].starts_with("Ошибка: Не удалось записать " + unwritable + ": ")) << o.lines[0];
    EXPECT_FALSE(o.ok);
}

}  // namespace
}  // namespace vantrel::console_cmd
