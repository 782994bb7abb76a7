/*
 * Drives load_config, keep_hashes and save_config on real files in a temporary directory, and
 * checks what is left on disk as well as what is returned. The load tests write a file by hand,
 * load it and compare settings, warnings or the error text. The tests around keep_hashes chain
 * load, keep and read to show when the file changes. The save tests start from a record and look
 * at the bytes, the mode and the link.
 */
#include "config/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "broker/auth/providers/password_hash.hpp"
#include "config/temp_dir_for_tests.hpp"
#include "config/test_hashes.hpp"
#include "testing/read_file.hpp"

namespace vantrel::config {
namespace {

namespace fs = std::filesystem;
using quenlo::broker::auth::providers::verify_password;

using vantrel::testing::read_all;
using vantrel::testing::write_all;

// Unwraps a load that should be standalone. On an error, or on a full configuration, it records a
// test failure and returns a static default record, so the caller's comparison can go on without
// touching an empty result. Otherwise the reference points into `loaded`; for a temporary, as in
// `standalone(load_config(p)).mqtt_port`, it lives only to the end of that full expression.
const StandaloneBrokerConfig& standalone(const std::expected<LoadedConfig, std::string>& loaded) {
    static const StandaloneBrokerConfig none;
    if (!loaded) {
        ADD_FAILURE() << loaded.error();
        return none;
    }
    const auto* s = std::get_if<LoadedStandalone>(&*loaded);
    if (!s) {
        ADD_FAILURE() << "read as a full engine configuration";
        return none;
    }
    return s->settings;
}

TEST(LoadConfig, Failures) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::string content;  // the case "missing" writes no file
        std::string error;    // "{p}" stands for the path
    };
    // The rows follow the order of the steps in load_config: reading, parsing, then converting to
    // a record. Parse errors carry a line and column, while conversion errors have none, since the
    // text is a document tree by then. `42` is valid JSON and fails only at the last step.
    const Case cases[] = {
        {"missing", "", "Не удалось прочитать конфиг {p}: No such file or directory"},
        {"empty", "", "Ошибка разбора JSON в {p}: EOF while parsing a value at line 1 column 0"},
        {"two objects", "{}\n{}", "Ошибка разбора JSON в {p}: trailing characters at line 2 column 1"},
        {"bom", "\xEF\xBB\xBF{}", "Ошибка разбора JSON в {p}: expected value at line 1 column 1"},
        {"latin1", "{\"language\": \"\xE9\"}", "Не удалось прочитать конфиг {p}: stream did not contain valid UTF-8"},
        {"number", "42", "Ошибка разбора StandaloneBrokerConfig: invalid type: integer `42`, expected struct "
                         "StandaloneBrokerConfig"},
        {"bad port", "{\"mqtt_port\": 70000}",
         "Ошибка разбора StandaloneBrokerConfig: invalid value: integer `70000`, expected u16"},
        {"bad engine", "{\"bind_addresses\": null}",
         "Ошибка разбора BrokerConfig: invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) {
        // The row's name is also its file name. The names must differ, or a file written by an
        // earlier row could stand where "missing" expects none.
        const fs::path p = tmp.path() / c.name;
        if (std::string_view(c.name) != "missing") write_all(p, c.content);
        auto loaded = load_config(p);
        // An ASSERT, because error() may not be called on a result that holds a value.
        ASSERT_FALSE(loaded.has_value()) << c.name;
        std::string expected = c.error;
        // Replaces the three characters of "{p}" with the real path; texts without the mark are
        // compared as they stand.
        if (const auto at = expected.find("{p}"); at != std::string::npos) expected.replace(at, 3, p.string());
        EXPECT_EQ(loaded.error(), expected) << c.name;
    }
}

TEST(LoadConfig, TellsTheTwoFormsApart) {
    TempDir tmp;
    const fs::path p = tmp.path() / "broker.json";

    // Has a key of each form: "mqtt_port" belongs to the standalone settings, yet "bind_addresses"
    // wins and the file is read as an engine configuration.
    write_all(p, R"({"mqtt_port": 1999, "bind_addresses": ["127.0.0.1:1999"], "max_clients": 7})");
    auto loaded = load_config(p);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    const auto* full = std::get_if<LoadedFull>(&*loaded);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->config.max_clients, 7u);
    EXPECT_EQ(full->config.bind_addresses,
              std::vector{quenlo::broker::config::SocketAddress::v4({127, 0, 0, 1}, 1999)});

    // Letter case counts; so does the top level only.
    for (std::string_view text : {R"({"Bind_Addresses": [], "mqtt_port": 1999})",
                                  R"({"tls": {"bind_addresses": []}, "mqtt_port": 1999})"}) {
        write_all(p, text);
        EXPECT_EQ(standalone(load_config(p)).mqtt_port, 1999) << text;
    }

    // An empty array is a record with no fields given, so it reads the same as an empty object.
    for (std::string_view text : {"{}", "[]", " \n[ ] \n"}) {
        write_all(p, text);
        StandaloneBrokerConfig expected;
        // A default record has this flag on, but a file without the key gets it as false.
        expected.persist_retained = false;
        loaded = load_config(p);
        EXPECT_EQ(standalone(loaded), expected);
        EXPECT_EQ(std::get<LoadedStandalone>(*loaded).path, p);
    }
}

TEST(LoadConfig, HashesPlainPasswordsInMemoryOnly) {
    TempDir tmp;
    const fs::path p = tmp.path() / "broker.json";
    // None of these five accounts leads to a hash. alice, "bad name" and dave are stopped by
    // account_problem, bob has a hash already, and carol's password is empty once trimmed. Only
    // the first three are reported, in the order of the file.
    const std::string text = R"({"users": [
        {"username": "alice", "password": " ok inside "},
        {"username": "bob", "password": "typed", "password_hash": ")" + testing::kHashA + R"("},
        {"username": "carol", "password": "   "},
        {"username": "bad name", "password": "pw"},
        {"username": "dave", "password": "pw", "password_hash": "junk"}
    ]})";
    write_all(p, text);
    auto loaded = load_config(p);
    const auto& s = standalone(loaded);
    ASSERT_EQ(s.users.size(), 5u);
    // alice: the padded password is refused and stays as read, reported.
    EXPECT_EQ(s.users[0].password, " ok inside ");
    EXPECT_EQ(s.users[0].password_hash, "");
    // bob: a stored hash wins, both kept as read.
    EXPECT_EQ(s.users[1].password, "typed");
    EXPECT_EQ(s.users[1].password_hash, testing::kHashA);
    // carol: blanks are no password.
    EXPECT_EQ(s.users[2].password_hash, "");
    // the invalid ones are kept, not hashed, and reported.
    EXPECT_EQ(s.users[3].password, "pw");
    EXPECT_EQ(s.users[3].password_hash, "");
    EXPECT_EQ(s.users[4].password_hash, "junk");
    const auto& warnings = std::get<LoadedStandalone>(*loaded).warnings;
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "Пользователь 'alice': пароль не должен начинаться или заканчиваться пробельным символом; "
                           "учётная запись не будет передана брокеру");
    EXPECT_EQ(warnings[1], "Имя пользователя 'bad name' не должно содержать пробелы и управляющие символы; учётная "
                           "запись не будет передана брокеру");
    EXPECT_TRUE(warnings[2].starts_with("Пользователь 'dave': password_hash не является корректной строкой"));
    EXPECT_EQ(read_all(p), text);  // the file is not touched

    // The opposite case: a valid account with a plain password and no hash. Its password field is
    // emptied and the hash filled in, which is checked by verifying the password against it.
    write_all(p, R"({"users": [{"username": "erin", "password": "s3cret"}]})");
    // Assigning to `loaded` replaces what `s` and `warnings` above refer to, so neither may be
    // used from here on.
    loaded = load_config(p);
    const auto& hashed = standalone(loaded);
    ASSERT_EQ(hashed.users.size(), 1u);
    EXPECT_EQ(hashed.users[0].password, "");
    EXPECT_TRUE(verify_password("s3cret", hashed.users[0].password_hash));
    EXPECT_TRUE(std::get<LoadedStandalone>(*loaded).warnings.empty());
}

// A start keeps the hashes it made: each plain password is hashed once, the
// file then holds its hash (never the password), and the next load hashes
// nothing. Accounts the broker will not get keep what they had.
TEST(LoadConfig, AStartKeepsTheHashesItMadeSoTheNextLoadHashesNothing) {
    TempDir tmp;
    const fs::path p = tmp.path() / "broker.json";
    write_all(p, R"({"users": [
        {"username": "erin", "password": "s3cret"},
        {"username": "frank", "password": "other-pw"},
        {"username": "bad name", "password": "pw"}
    ]})");
    auto first = load_config(p);
    ASSERT_TRUE(first) << first.error();
    const auto& loaded = std::get<LoadedStandalone>(*first);
    // Two of the three: "bad name" is skipped before it can become a job.
    EXPECT_EQ(loaded.hashed, 2u);
    keep_hashes(loaded);

    const std::string saved = read_all(p);
    EXPECT_EQ(saved.find("s3cret"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("other-pw"), std::string::npos) << saved;
    EXPECT_NE(saved.find(loaded.settings.users[0].password_hash), std::string::npos) << saved;
    // The refused account has no hash, so its plain password is written back; dropping it would
    // lose the only credential the account has.
    EXPECT_NE(saved.find("\"password\": \"pw\""), std::string::npos) << saved;

    auto second = load_config(p);
    ASSERT_TRUE(second) << second.error();
    const auto& again = std::get<LoadedStandalone>(*second);
    EXPECT_EQ(again.hashed, 0u);
    // Compares the full accounts, so the reload must bring back both hashes as well as the plain
    // password of "bad name".
    EXPECT_EQ(again.settings.users, loaded.settings.users);
    EXPECT_TRUE(verify_password("other-pw", again.settings.users[1].password_hash));
    // With a count of 0 keep_hashes returns before saving, so the file keeps its exact bytes.
    keep_hashes(again);
    EXPECT_EQ(read_all(p), saved);
}

// A file the start refuses stays as the operator wrote it: its plain passwords
// are still there to tell which account had which.
TEST(LoadConfig, AStartLeavesARefusedFileAsItIs) {
    TempDir tmp;
    const fs::path p = tmp.path() / "broker.json";
    const std::string text = R"({"require_auth": true, "users": [
        {"username": "bob", "password": "AdminPw1"},
        {"username": "bob", "password": "GuestPw2", "can_write": false}
    ]})";
    write_all(p, text);
    auto loaded = load_config(p);
    ASSERT_TRUE(loaded) << loaded.error();
    // Each bob passes the check of a single account, so both are hashed. The count is therefore
    // not 0, and it is the check of the settings as a whole that keeps the file from being
    // written.
    EXPECT_EQ(std::get<LoadedStandalone>(*loaded).hashed, 2u);
    keep_hashes(std::get<LoadedStandalone>(*loaded));
    EXPECT_EQ(read_all(p), text);
}

TEST(SaveConfig, WritesThePrettyFormPrivatelyAndReadsBack) {
    TempDir tmp;
    // Neither directory exists yet, so the save has to create both levels.
    const fs::path p = tmp.path() / "nested" / "deeper" / "broker.json";
    StandaloneBrokerConfig s;
    s.language = "ru";
    s.storage_dir = "/srv/mqtt";
    s.bridge.password = "upstream";
    s.users.push_back({"alice", "never-written", testing::kHashA, true, true, false});
    ASSERT_TRUE(save_config(p, s).has_value());
    EXPECT_EQ(read_all(p), s.serialize_pretty());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    StandaloneBrokerConfig expected = s;
    // The account has a hash, so its plain password was not written and reads back empty. The
    // other fields must survive, among them persist_retained, which is on here and would read as
    // false if the save left its key out.
    expected.users[0].password.clear();
    EXPECT_EQ(standalone(load_config(p)), expected);
}

// A settings file linked elsewhere (kept under version control, shared between
// hosts) stays a link: the file it leads to gets the new settings.
TEST(SaveConfig, WritesThroughASymbolicLinkToItsTarget) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "conf");
    const fs::path target = tmp.path() / "conf" / "live.json";
    // The target starts out readable by others, so the 0600 found below must come from the save
    // and not from the old file.
    write_all(target, "{}");
    ::chmod(target.c_str(), 0644);
    const fs::path link = tmp.path() / "broker.json";
    // A relative link is resolved from the directory that holds it, not from the working
    // directory.
    fs::create_symlink("conf/live.json", link);

    StandaloneBrokerConfig s;
    s.mqtt_port = 1884;
    ASSERT_TRUE(save_config(link, s).has_value());
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "conf/live.json");
    EXPECT_EQ(read_all(target), s.serialize_pretty());
    EXPECT_EQ(vantrel::testing::mode_of(target), 0600u);
    // Counts the entries next to the target; a temporary file left behind by the write would make
    // it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "conf"), fs::directory_iterator()), 1)
        << "no temporary file left";

    // A dangling link: its target is created.
    fs::remove(target);
    s.mqtt_port = 1885;
    ASSERT_TRUE(save_config(link, s).has_value());
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_all(target), s.serialize_pretty());
}

TEST(SaveConfig, BareFileNameAndFailures) {
    TempDir tmp;
    // A bare name has no parent path, so the save skips creating directories and writes to the
    // working directory. That directory belongs to the whole process, so it is put back before the
    // first ASSERT can leave the test.
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    auto ok = save_config("broker.json", StandaloneBrokerConfig{});
    fs::current_path(cwd);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(read_all(tmp.path() / "broker.json"), StandaloneBrokerConfig{}.serialize_pretty());

    // A regular file stands where a directory is needed, so the save fails while creating
    // directories and never gets to the write.
    const fs::path blocker = tmp.path() / "file";
    write_all(blocker, "x");
    auto failed = save_config(blocker / "broker.json", StandaloneBrokerConfig{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Не удалось создать каталог " + blocker.string() + ": ")) << failed.error();

    // Here the parent exists and the first step passes; the failure comes from the write, whose
    // target is itself a directory.
    const fs::path dir_as_target = tmp.path() / "a-directory";
    fs::create_directory(dir_as_target);
    failed = save_config(dir_as_target, StandaloneBrokerConfig{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Не удалось записать " + dir_as_target.string() + ": Is a directory");
}

}  // namespace
}  // namespace vantrel::config
