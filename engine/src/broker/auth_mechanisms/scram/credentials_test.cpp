/*
 * Checks the credential parser on single lines and on files written to a temporary directory. The
 * line test walks a table in which a row names either the expected error or the expected iteration
 * count. The file tests check that faulty lines are skipped and logged by number, that a later
 * record replaces an earlier one, and that an unreadable file fails the load while an empty one
 * gives an empty map.
 */
#include "broker/auth_mechanisms/scram/credentials.hpp"

#include <gtest/gtest.h>

#include "broker/auth/test_temp_dir.hpp"
#include "broker/auth_mechanisms/scram/log_target.hpp"
#include "broker/auth_mechanisms/scram/testing/scram_client.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth_mechanisms::scram {
namespace {

const std::string k32 = encoding::base64_encode(std::string(32, 'k'));
// Both 31 and 32 bytes encode to 44 characters, so only the decoded size tells this key from the
// good one.
const std::string k31 = encoding::base64_encode(std::string(31, 'k'));

TEST(ScramCredentials, LineFieldsAreCheckedInOrder) {
    struct Case {
        std::string line;
        // Without an error the line must parse, and only then is the iteration count compared.
        std::optional<std::string> error;
        std::uint32_t iterations = 0;
    };
    // The iteration rows sit on both sides of the 32-bit limit: 4294967295 is accepted and
    // 4294967296 overflows. The last row has three faults and must report the leftmost.
    const Case cases[] = {
        {"alice:c2FsdA==:4096:" + k32 + ":" + k32, {}, 4096},
        {"alice::+0:" + k32 + ":" + k32, {}, 0},                  // empty salt, "+" sign
        {"alice:c2FsdA==:4294967295:" + k32 + ":" + k32, {}, 4294967295u},
        {"alice:c2FsdA==:4096:" + k32, "expected 5 colon-separated fields"},
        {"alice:c2FsdA==:4096:" + k32 + ":" + k32 + ":", "expected 5 colon-separated fields"},
        {":c2FsdA==:4096:" + k32 + ":" + k32, "username cannot be empty"},
        {"alice:c2FsdA=:4096:" + k32 + ":" + k32, "invalid base64 salt"},
        {"alice:c2FsdA==:4294967296:" + k32 + ":" + k32, "invalid iteration count"},
        {"alice:c2FsdA==:-1:" + k32 + ":" + k32, "invalid iteration count"},
        {"alice:c2FsdA==: 1:" + k32 + ":" + k32, "invalid iteration count"},
        {"alice:c2FsdA==:++1:" + k32 + ":" + k32, "invalid iteration count"},
        {"alice:c2FsdA==::" + k32 + ":" + k32, "invalid iteration count"},
        {"alice:c2FsdA==:1:" + k31 + ":" + k32, "stored_key must be 32 bytes"},
        {"alice:c2FsdA==:1:" + k32 + "x:" + k32, "invalid base64 stored_key"},
        {"alice:c2FsdA==:1:" + k32 + ":" + k31, "server_key must be 32 bytes"},
        {"alice:c2FsdA==:1:" + k32 + ":-" + k32.substr(1), "invalid base64 server_key"},
        {"alice:c2FsdA==:x:" + k31 + ":" + k31, "invalid iteration count"},  // first fault wins
    };
    for (const auto& c : cases) {
        // Puts the tested line into the failure output, since all rows share the same assertions.
        SCOPED_TRACE(c.line);
        auto r = parse_credential_line(c.line);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->first, "alice");
            EXPECT_EQ(r->second.iterations, c.iterations);
        }
    }
}

TEST(ScramCredentials, FileSkipsFaultyLinesWithTheirNumbers) {
    auth::testing::TempDir dir;
    // Uses another password than the earlier record for bob, so the derived keys show which of the
    // two was kept.
    const std::string good_bob = testing::credential_line("bob", "pw", "salt", 10);
    const std::string text = "# users\r\n"
                             "\n"
                             "alice:c2FsdA==:4096:" + k32 + "\n"                     // line 3: four fields
                             "carol:c2FsdA==:4096:" + k31 + ":" + k32 + "\n"         // line 4: short key
                             "  " + testing::credential_line("bob", "old", "salt", 10) + " \t\r\n"
                             + good_bob;                                              // line 6 replaces line 5
    // Set up before the load so that the events logged during it are captured.
    log::Capture logs;
    auto loaded = load_scram_credentials(dir.write("scram", text));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_EQ(loaded->size(), 1u);
    // Compares salt, iteration count and both keys at once; it would fail if the record made from
    // "old" had survived.
    EXPECT_EQ(loaded->at("bob"), testing::derive_credential("pw", {'s', 'a', 'l', 't'}, 10));

    std::vector<std::pair<std::string, std::string>> warnings;
    for (const auto& e : logs.events()) {
        if (e.level != log::Level::Warn) continue;
        EXPECT_EQ(e.target, kTarget);
        EXPECT_EQ(e.message, "failed to parse SCRAM credential line");
        // Fields are read by position, so this depends on the loader logging the line number first
        // and the error second.
        warnings.emplace_back(e.fields.at(0).value, e.fields.at(1).value);
    }
    // The numbers 3 and 4 prove that the comment and the blank line before them were counted
    // although skipped.
    EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::string>>{
                            {"3", "expected 5 colon-separated fields"}, {"4", "stored_key must be 32 bytes"}}));
    EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "loaded SCRAM credentials from file"));
}

TEST(ScramCredentials, UnreadableFilesFailTheLoad) {
    auth::testing::TempDir dir;
    EXPECT_EQ(load_scram_credentials(dir.path() / "missing").error(), "No such file or directory");
    // The byte 0xFF never occurs in UTF-8. The text is checked as a whole, so the valid first line
    // does not rescue the file.
    EXPECT_EQ(load_scram_credentials(dir.write("bad", "ok\n\xFF\n")).error(), "stream did not contain valid UTF-8");
    auto empty = load_scram_credentials(dir.write("empty", ""));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::scram
