/*
 * Tests how account passwords are set, singly and in batches, how an account replaces another in a
 * list, and what generated keys look like. Hashes are salted, so a stored one is checked with
 * verify_password instead of being compared with an expected text. The fixed hashes from
 * test_hashes.hpp serve as known values that must be replaced, cleared or left alone.
 */
#include "config/users.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "broker/auth/providers/password_hash.hpp"
#include "config/test_hashes.hpp"

namespace vantrel::config {
namespace {

using quenlo::broker::auth::providers::verify_password;

TEST(SetPassword, StoresOnlyAFreshHash) {
    // Starts with a plain password, so that the next check shows it being wiped and not merely
    // absent.
    BrokerUser u{"alice", "old plain", "", true, true, true};
    ASSERT_EQ(u.set_password("s3cret"), std::nullopt);
    EXPECT_EQ(u.password, "");
    EXPECT_TRUE(u.password_hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_TRUE(verify_password("s3cret", u.password_hash));

    const std::string first = u.password_hash;
    ASSERT_EQ(u.set_password("s3cret"), std::nullopt);
    EXPECT_NE(u.password_hash, first);  // a new salt every time
    EXPECT_TRUE(verify_password("s3cret", u.password_hash));

    // Text that looks like a hash is a password like any other.
    ASSERT_EQ(u.set_password(testing::kHashA), std::nullopt);
    EXPECT_NE(u.password_hash, testing::kHashA);
    EXPECT_TRUE(verify_password(testing::kHashA, u.password_hash));
}

TEST(SetPassword, EmptyClearsAndPaddedIsRefused) {
    // The mixed flags let the whole-object comparison below catch a call that also touches the
    // rights.
    BrokerUser u{"alice", "plain", testing::kHashA, false, false, true};
    ASSERT_EQ(u.set_password(""), std::nullopt);
    EXPECT_EQ(u, (BrokerUser{"alice", "", "", false, false, true}));

    const std::string refusal = "Пароль не должен начинаться или заканчиваться пробельным символом";
    u.password_hash = testing::kHashB;
    // "\xC2\xA0" is a no-break space in UTF-8, so the check has to look beyond ASCII. Three spaces
    // are refused as padded; only a truly empty text clears the password.
    for (std::string_view padded : {" secret", "secret ", "\tsecret", "secret\xC2\xA0", "   "}) {
        EXPECT_EQ(u.set_password(padded), refusal) << padded;
        EXPECT_EQ(u.password_hash, testing::kHashB);  // unchanged on refusal
    }
    ASSERT_EQ(u.set_password("inner space is fine"), std::nullopt);
    EXPECT_TRUE(verify_password("inner space is fine", u.password_hash));
}

TEST(UpsertUser, ReplacesByExactNameInPlaceOrAppends) {
    std::vector<BrokerUser> users = {{"alice", "", testing::kHashA, true, true, true},
                                     {"bob", "", "", true, true, true}};
    upsert_user(users, {"alice", "", testing::kHashB, false, true, false});
    // Names are neither case-folded nor trimmed: "Bob" and " bob" both differ from "bob", so the
    // two accounts grow to four, new ones at the end.
    upsert_user(users, {"Bob", "", "", true, false, false});
    upsert_user(users, {" bob", "", "", true, false, false});
    ASSERT_EQ(users.size(), 4u);
    EXPECT_EQ(users[0], (BrokerUser{"alice", "", testing::kHashB, false, true, false}));
    EXPECT_EQ(users[1].username, "bob");
    EXPECT_EQ(users[2].username, "Bob");
    EXPECT_EQ(users[3].username, " bob");
}

TEST(GenerateKey, ShapeAndAlphabet) {
    std::set<char> seen;
    std::set<std::string> keys;
    // Each key has 24 characters after the prefix, so 400 keys give about 168 draws per character
    // if they are even; a missing character then points to a fault, not to chance.
    for (int i = 0; i < 400; ++i) {
        const std::string key = generate_key();
        ASSERT_EQ(key.size(), 28u);
        ASSERT_TRUE(key.starts_with("kvh_"));
        for (char c : key.substr(4)) {
            ASSERT_NE(kKeyAlphabet.find(c), std::string_view::npos) << key;
            seen.insert(c);
        }
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 400u);
    // 9600 draws: every one of the 57 characters shows up, none of the look-alikes.
    EXPECT_EQ(seen.size(), 57u);
    for (char c : std::string_view("IOl01")) EXPECT_EQ(seen.count(c), 0u) << c;
}

// Every job is done, each on its own account, whatever thread did it; a
// stop leaves the jobs not yet begun undone.
TEST(SetPasswords, SetsEachPasswordOnItsAccountOrStopsBeforeIt) {
    std::vector<BrokerUser> users(12);
    std::vector<std::string> passwords;
    for (std::size_t i = 0; i < users.size(); ++i) {
        users[i].username = "u" + std::to_string(i);
        // The refused password sits in the middle, which shows that one failure neither stops the
        // later jobs nor shifts their results.
        passwords.push_back(i == 5 ? " padded " : "pw-" + std::to_string(i));
    }
    std::vector<PasswordJob> jobs;
    // Jobs hold pointers into `users`, so the vector must have its final size before this loop;
    // growing it later would leave them dangling.
    for (std::size_t i = 0; i < users.size(); ++i) jobs.push_back({&users[i], passwords[i]});
    const auto results = set_passwords(jobs);
    ASSERT_EQ(results.size(), users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 5) {
            EXPECT_EQ(results[i], "Пароль не должен начинаться или заканчиваться пробельным символом");
            EXPECT_EQ(users[i].password_hash, "");
        } else {
            EXPECT_EQ(results[i], std::nullopt);
            EXPECT_TRUE(verify_password(passwords[i], users[i].password_hash));
        }
    }

    std::stop_source stop;
    // The stop comes before the call, so the job is certain not to have begun and the outcome
    // doesn't depend on timing.
    stop.request_stop();
    BrokerUser untouched{.username = "v", .password_hash = testing::kHashA};
    const PasswordJob one[] = {{&untouched, "pw"}};
    EXPECT_EQ(set_passwords(one, stop.get_token()),
              (std::vector<std::optional<std::string>>{std::string(kPasswordsStopped)}));
    EXPECT_EQ(untouched.password_hash, testing::kHashA);
}

}  // namespace
}  // namespace vantrel::config
