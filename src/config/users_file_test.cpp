/*
 * Real files in a temporary directory take accounts through export and import, and the resulting
 * text, lists and messages are compared in full. Fixed hashes serve wherever a password is not the
 * point, which keeps expected values exact; passwords hashed during a test are checked by
 * verification instead. Lists that already hold accounts show what a merge replaces, keeps and
 * appends, and what a refused file leaves alone. The last tests call the prepare and merge stages
 * directly, to check stopping and running time.
 */
#include "config/users_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "broker/auth/providers/password_hash.hpp"
#include "config/temp_dir_for_tests.hpp"
#include "config/test_hashes.hpp"
#include "config/users.hpp"
#include "testing/read_file.hpp"

namespace vantrel::config {
namespace {

namespace fs = std::filesystem;
using quenlo::broker::auth::providers::verify_password;
using testing::kHashA;
using testing::kHashB;

using vantrel::testing::read_all;
using vantrel::testing::write_all;

TEST(UsersExport, WritesHeaderHashesAndRights) {
    TempDir tmp;
    const fs::path file = tmp.path() / "users.txt";
    // Fields run username, password, password_hash, enabled, can_read, can_write. The four rights
    // pairs each appear, and the padding around the first name and hash must be gone in the file.
    const std::vector<BrokerUser> users = {
        {" alice ", "", " " + kHashA + " ", true, true, true},
        {"reader", "", kHashB, false, true, false},  // disabled accounts are exported too
        {"writer", "", kHashA, true, false, true},
        {"nobody", "", kHashB, true, false, false},
        {"nopass", "", "", true, true, true},      // nothing to export
        {"   ", "", kHashA, true, true, true},     // no name
        {"plain", "pa ss", "", true, true, true},  // hashed for the file only
        {"bad:name", "", kHashA, true, true, true},
        {"broken", "", "not-a-hash\n", true, true, true},
    };
    auto out = export_users(file, users);
    ASSERT_TRUE(out.has_value()) << out.error();
    // The five are alice, reader, writer, nobody and plain. The rows without a password or a name
    // are missing from this count and from `skipped` alike.
    EXPECT_EQ(out->count, 5u);
    ASSERT_EQ(out->skipped.size(), 2u);
    EXPECT_EQ(out->skipped[0], "Имя пользователя 'bad:name' не должно содержать ':'");
    EXPECT_TRUE(out->skipped[1].starts_with("Пользователь 'broken': password_hash не является корректной строкой"));
    EXPECT_EQ(users[6].password, "pa ss");  // the account itself is not changed

    const std::string text = read_all(file);
    const std::string expected_start = "# username:argon2_hash:rw|r|w|deny\n"
                                       "alice:" + kHashA + ":rw\n"
                                       "reader:" + kHashB + ":r\n"
                                       "writer:" + kHashA + ":w\n"
                                       "nobody:" + kHashB + ":deny\n"
                                       "plain:";
    ASSERT_TRUE(text.starts_with(expected_start)) << text;
    // The plain account is the last one written, so its hash runs up to the closing ":rw\n", the 4
    // characters taken off.
    const std::string plain_hash = text.substr(expected_start.size(), text.size() - expected_start.size() - 4);
    // The hash is made during the export and its text cannot be foreseen, so it is verified
    // against the password.
    EXPECT_TRUE(verify_password("pa ss", plain_hash));
    EXPECT_TRUE(text.ends_with(":rw\n"));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(UsersExport, UnwritablePath) {
    TempDir tmp;
    // Even an empty list writes the header, so the missing directory is met although there is no
    // account to export.
    auto out = export_users(tmp.path() / "no" / "such" / "dir.txt", {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "Не удалось записать " + (tmp.path() / "no" / "such" / "dir.txt").string() +
                               ": No such file or directory");
}

TEST(UsersImport, ExportedFileReadsBackAsEnabledAccounts) {
    TempDir tmp;
    const fs::path file = tmp.path() / "users.txt";
    // Covers all four rights pairs and mixes enabled with disabled accounts, so a lost flag or a
    // swapped right would show.
    const std::vector<BrokerUser> original = {{"alice", "", kHashA, false, true, true},
                                              {"reader", "", kHashB, true, true, false},
                                              {"writer", "", kHashA, true, false, true},
                                              {"nobody", "", kHashB, false, false, false}};
    ASSERT_TRUE(export_users(file, original).has_value());
    std::vector<BrokerUser> imported;
    auto in = import_users(file, imported, "vantrel_bridge");
    ASSERT_TRUE(in.has_value()) << in.error();
    EXPECT_EQ(in->count, 4u);
    EXPECT_TRUE(in->skipped.empty());
    ASSERT_EQ(imported.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        BrokerUser expected = original[i];
        // Every account is new to the empty list, so none has an earlier flag to keep.
        expected.enabled = true;  // the file does not carry the flag
        EXPECT_EQ(imported[i], expected) << i;
    }
}

TEST(UsersImport, RightsWords) {
    struct Case {
        std::string word;  // the third field; "<none>" for a two-field line
        bool can_read;
        bool can_write;
    };
    const Case cases[] = {
        {"<none>", true, true}, {"", true, true},        {"rw", true, true},   {"RW", true, true},
        {"readwrite", true, true}, {"r", true, false},    {"READ", true, false}, {"w", false, true},
        {"Write", false, true}, {"deny", false, false},   {"none", false, false}, {"-", false, false},
        {" r ", true, false},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        const fs::path file = tmp.path() / "rights.txt";
        write_all(file, c.word == "<none>" ? "dev:" + kHashA + "\n" : "dev:" + kHashA + ":" + c.word + "\n");
        // A fresh list for each word, so the rights seen come from this file and not from an
        // earlier round.
        std::vector<BrokerUser> users;
        auto in = import_users(file, users, "vantrel_bridge");
        ASSERT_TRUE(in.has_value()) << c.word << ": " << in.error();
        ASSERT_EQ(users.size(), 1u) << c.word;
        EXPECT_EQ(users[0].can_read, c.can_read) << c.word;
        EXPECT_EQ(users[0].can_write, c.can_write) << c.word;
        EXPECT_TRUE(users[0].enabled);
    }
}

TEST(UsersImport, UnknownRightsWordRefusesTheWholeFile) {
    TempDir tmp;
    const fs::path file = tmp.path() / "users.txt";
    // "rw:extra" begins with a valid word but is taken whole, and "wr" shows that the order of the
    // letters matters.
    for (std::string_view word : {"admin", "rw:extra", "wr"}) {
        write_all(file, "first:" + kHashA + ":r\n\n# comment\nsecond:" + kHashB + ":" + std::string(word) + "\n");
        // The held account shares its name with the good first line but has another hash and wider
        // rights, so merging that line would be visible.
        std::vector<BrokerUser> users = {{"first", "", kHashB, true, true, true}};
        auto in = import_users(file, users, "vantrel_bridge");
        ASSERT_FALSE(in.has_value()) << word;
        EXPECT_EQ(in.error(), "Ошибка в " + file.string() + ", строка 4: неизвестные права '" + std::string(word) +
                                  "' (допустимо: r, read, w, write, rw, readwrite, deny, none, -)");
        // Nothing was merged, not even the good line before it.
        EXPECT_EQ(users, (std::vector<BrokerUser>{{"first", "", kHashB, true, true, true}}));
    }
}

TEST(UsersImport, TextLines) {
    TempDir tmp;
    const fs::path file = tmp.path() / "users.txt";
    write_all(file,
          "# username:argon2_hash:rw|r|w|deny\r\n"
          "  alice : plain pw : r  \r\n"
          "bob:" + kHashB + ":w\n"
          "nameonly\n"
          ":nopassword-name:rw\n"
          "noword:\n"
          "a b:pw\n"
          "#hidden:pw\n"
          "vantrel_bridge:pw\n"
          "hashy:$argon2id$v=19$broken\n"
          "carol:" + kHashA);
    std::vector<BrokerUser> users = {{"bob", "", kHashA, false, true, true}, {"zed", "", kHashA, true, true, true}};
    auto in = import_users(file, users, "vantrel_bridge");
    ASSERT_TRUE(in.has_value()) << in.error();
    // alice, bob and carol.
    EXPECT_EQ(in->count, 3u);
    ASSERT_EQ(in->skipped.size(), 3u);
    EXPECT_EQ(in->skipped[0], "строка 7: Имя пользователя 'a b' не должно содержать пробелы и управляющие символы");
    EXPECT_EQ(in->skipped[1], "строка 9: Имя пользователя 'vantrel_bridge' совпадает с client_id моста");
    EXPECT_TRUE(in->skipped[2].starts_with("строка 10: Пользователь 'hashy': password_hash не является корректной"));

    ASSERT_EQ(users.size(), 4u);
    // bob is replaced in place, keeps his disabled flag, takes the new hash and rights.
    EXPECT_EQ(users[0], (BrokerUser{"bob", "", kHashB, false, false, true}));
    EXPECT_EQ(users[1].username, "zed");
    EXPECT_EQ(users[2].username, "alice");
    // The spaces around the field are trimmed, while the one inside the password belongs to it.
    EXPECT_TRUE(verify_password("plain pw", users[2].password_hash));
    EXPECT_EQ(users[2].password, "");
    EXPECT_TRUE(users[2].can_read);
    // The rights field reads " r  \r" before trimming, so this also shows that the CR is removed.
    EXPECT_FALSE(users[2].can_write);
    EXPECT_EQ(users[3], (BrokerUser{"carol", "", kHashA, true, true, true}));
}

TEST(UsersImport, JsonArray) {
    TempDir tmp;
    const fs::path file = tmp.path() / "users.json";
    // Blanks before the '[' must not hide the JSON form. The last element is an account written as
    // an array, its values taken in field order: username, password, password_hash.
    write_all(file, "\n  [\n"
                "  {\"username\": \"  dave \", \"password\": \"pw\", \"can_write\": false},\n"
                "  {\"username\": \"erin\", \"password_hash\": \"" + kHashA + "\", \"enabled\": false},\n"
                "  {\"username\": \"\"},\n"
                "  {\"username\": \"frank\", \"password\": \" padded\"},\n"
                "  {\"username\": \"gina\", \"password_hash\": \"junk\"},\n"
                "  [\"hank\", \"both\", \"" + kHashB + "\"]\n"
                "]  \n");
    // The held erin is enabled and has no hash, while the file's erin is disabled and has one, so
    // the merge must take one field and refuse the other.
    std::vector<BrokerUser> users = {{"erin", "", "", true, true, true}};
    auto in = import_users(file, users, "vantrel_bridge");
    ASSERT_TRUE(in.has_value()) << in.error();
    // dave, erin and hank.
    EXPECT_EQ(in->count, 3u);
    ASSERT_EQ(in->skipped.size(), 3u);
    // Skipped elements keep their own position: the third element is named as 3 although it is the
    // first one reported.
    EXPECT_EQ(in->skipped[0], "элемент 3: Имя пользователя не может быть пустым");
    EXPECT_EQ(in->skipped[1],
              "элемент 4: Пользователь 'frank': пароль не должен начинаться или заканчиваться пробельным символом");
    EXPECT_TRUE(in->skipped[2].starts_with("элемент 5: Пользователь 'gina': password_hash не является"));

    // Three accounts, not four: erin was replaced in her old place, and the other two were
    // appended.
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0], (BrokerUser{"erin", "", kHashA, true, true, true}));  // existing flag kept
    EXPECT_EQ(users[1].username, "dave");
    EXPECT_TRUE(verify_password("pw", users[1].password_hash));
    EXPECT_FALSE(users[1].can_write);
    // A stored hash wins; the plain password beside it is left as read.
    EXPECT_EQ(users[2], (BrokerUser{"hank", "both", kHashB, true, true, true}));
}

TEST(UsersImport, FailuresNameTheFile) {
    TempDir tmp;
    const fs::path missing = tmp.path() / "missing.txt";
    // Shared by all three failures, so the final emptiness check covers each of them.
    std::vector<BrokerUser> users;
    auto in = import_users(missing, users, "");
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error(), "Не удалось прочитать " + missing.string() + ": No such file or directory");

    const fs::path bad_utf8 = tmp.path() / "latin1.txt";
    // The byte F6 cannot occur in UTF-8. The whole file is refused at reading, before any line is
    // split or judged.
    write_all(bad_utf8, "j\xF6rg:pw\n");
    in = import_users(bad_utf8, users, "");
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error(), "Не удалось прочитать " + bad_utf8.string() + ": stream did not contain valid UTF-8");

    const fs::path json = tmp.path() / "users.json";
    // The first element is a valid account and the second is a bare number, so the parser fails
    // only after a good entry.
    const std::string text = "[{\"username\": \"ivy\", \"password_hash\": \"" + kHashA + "\"}, 7]";
    write_all(json, text);
    in = import_users(json, users, "");
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error(), "Ошибка JSON в " + json.string() +
                              ": invalid type: integer `7`, expected struct BrokerUser at line 1 column " +
                              std::to_string(text.find("7]") + 1));
    // find counts from 0 and the message's columns from 1, hence the + 1 above.
    EXPECT_TRUE(users.empty());  // not even the good first element
}

TEST(UsersImport, AnObjectIsReadAsTextLines) {
    TempDir tmp;
    const fs::path file = tmp.path() / "users.txt";
    // The text begins with '{', not '[', so it is not taken for JSON.
    write_all(file, "{\"username\": \"x\"}\n");
    std::vector<BrokerUser> users;
    auto in = import_users(file, users, "");
    ASSERT_TRUE(in.has_value()) << in.error();
    // Split at the first two ":" like any line: the name is '{"username"'.
    EXPECT_EQ(in->count, 1u);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].username, "{\"username\"");
    // The space after the ':' was trimmed, and quotes and brace are ordinary password characters.
    EXPECT_TRUE(verify_password("\"x\"}", users[0].password_hash));
}

// The hashing runs apart from the merge: a prepared import changes nothing
// until it is merged, and a stop gives the hashing up with nothing to merge.
TEST(UsersImport, PreparedWithoutTheAccountsAndGivenUpOnAStop) {
    // One password to hash and one finished hash, so the two ways an entry can become ready are
    // both used.
    const std::string text = "carol:pw-1:r\ndave:" + kHashB + "\n";
    // No such file is created: the path would only appear in messages.
    auto prepared = prepare_import(text, "users.txt", "");
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->accounts.size(), 2u);
    // The hash is already there before any merge, so the step that needs the accounts has no
    // Argon2 work left.
    EXPECT_TRUE(verify_password("pw-1", prepared->accounts[0].password_hash));
    EXPECT_EQ(prepared->accounts[1].password_hash, kHashB);

    std::vector<BrokerUser> users = {{"dave", "", kHashA, false, true, true}};
    auto merged = merge_import(std::move(*prepared), users);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->count, 2u);
    // dave is replaced where he stood and carol is appended, so the list order differs from the
    // text, where carol comes first.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0], (BrokerUser{"dave", "", kHashB, false, true, true}));  // keeps `enabled`
    EXPECT_EQ(users[1].username, "carol");

    std::stop_source stop;
    // Requested before the call, so no password is hashed. The call fails as a whole, although
    // dave's entry needed no hashing.
    stop.request_stop();
    EXPECT_EQ(prepare_import(text, "users.txt", "", stop.get_token()),
              std::unexpected(std::string(kPasswordsStopped)));
}

// The merge looks names up instead of comparing every new account with every
// held one: five times the accounts take about five times as long, not
// twenty-five (50 000 into 50 000 held the daemon's state for 16 s). Thread
// CPU time, the best of three, so that other work on the machine counts little.
TEST(UsersImport, MergeTimeGrowsLinearlyWithTheAccounts) {
    const auto merge_seconds = [](std::size_t n) {
        double best = 0;
        for (int round = 0; round < 3; ++round) {
            // Built anew each round, since the merge uses up `prepared` and doubles `users`. The
            // building stays outside the timed part.
            std::vector<BrokerUser> users;
            PreparedImport prepared;
            for (std::size_t i = 0; i < n; ++i) {
                users.push_back({"held-" + std::to_string(i), "", kHashA, true, true, true});
                // The new names never match a held one, so every account is appended; a search by
                // comparison would have to walk the whole list each time.
                prepared.accounts.push_back({"new-" + std::to_string(i), "", kHashB, true, true, true});
            }
            timespec start{}, end{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
            auto merged = merge_import(std::move(prepared), users);
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
            EXPECT_TRUE(merged && merged->count == n);
            EXPECT_EQ(users.size(), 2 * n);
            // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 2.1
            // s gives 1 - 0.8 = 0.2.
            const double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
            // The first round sets the value, because the initial 0 would win every minimum.
            best = round == 0 ? seconds : std::min(best, seconds);
        }
        return best;
    };
    const double small = merge_seconds(10'000);
    const double large = merge_seconds(50'000);
    // Five times the accounts should cost about 5 times as much when linear and 25 times when
    // quadratic. A limit of 12 lies between them, with room for noise and for costs that grow with
    // memory use.
    EXPECT_LT(large, 12 * small) << "10 000: " << small << " s, 50 000: " << large << " s";
}

}  // namespace
}  // namespace vantrel::config
