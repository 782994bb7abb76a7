/*
 * Checks the ACL text parser, the permission words and the loading of a file from disk. The parser
 * tests feed text straight to parse_acl_text and compare table sizes, contents and captured
 * warnings. The disk tests write files into a temporary folder and go through load_acl_file, where
 * an unreadable file is an error, unlike a malformed line.
 */
#include "broker/acl/acl_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "broker/acl/acl_manager.hpp"
#include "broker/acl/log_target.hpp"
#include "broker/auth/test_temp_dir.hpp"
#include "log/log.hpp"

namespace quenlo::broker::acl {
namespace {

// Keeps only warnings of the ACL target, in the order they were logged, so other log output can't
// upset the exact comparison.
std::vector<std::string> warnings(const log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events())
        if (e.level == log::Level::Warn && e.target == kTarget) out.push_back(e.message);
    return out;
}

// Each case gives a text, the exact warnings expected and the sizes of the three tables
// afterwards, which shows that a bad line adds nothing and that the good lines around it still
// count.
TEST(AclFile, MalformedLinesAreReportedWithTheirNumberAndSkipped) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> warns;
        std::size_t rules, roles, assigned;
    };
    // In the first case alice and "*" give 2 rules, ops gives 1 role and alice 1 assigned
    // identity; the carriage returns must not stick to the last word of a line. The last case puts
    // a no-break space (C2 A0 in UTF-8) next to a plain one, and the two must act as one gap.
    const Case cases[] = {
        {"well-formed lines of every kind, CRLF, comments and blanks",
         "# rules\r\n\r\n  user alice topic sensors/# permission readwrite  \r\n"
         "\trole ops topic plant/+/status permission read\r\nassign alice ops\r\nuser * topic users/%u/# permission rw",
         {}, 2, 1, 1},
        {"user rule with five words", "user alice topic a/# permission", {"Invalid user rule format at line 1: user alice topic a/# permission"}, 0, 0, 0},
        {"user rule with a wrong keyword", "# c\nuser alice topics a/# permission read",
         {"Invalid user rule format at line 2: user alice topics a/# permission read"}, 0, 0, 0},
        {"role rule with seven words", "\n\nrole r topic a permission read x",
         {"Invalid role rule format at line 3: role r topic a permission read x"}, 0, 0, 0},
        {"assign with two words", "assign bob", {"Invalid assign format at line 1: assign bob"}, 0, 0, 0},
        {"directive words are case-sensitive", "User alice topic a permission read",
         {"Unknown directive at line 1: User alice topic a permission read"}, 0, 0, 0},
        {"unknown permission word", "user alice topic a/# permission maybe",
         {"Invalid permission at line 1: maybe - Configuration error: Invalid permission: maybe"}, 0, 0, 0},
        {"a bad role line does not create the role", "role r topic a permission never\nassign bob r",
         {"Invalid permission at line 1: never - Configuration error: Invalid permission: never"}, 0, 0, 1},
        {"loading goes on after a bad line", "bogus\nuser bob topic a permission WRITE\nassign bob r\nassign bob r",
         {"Unknown directive at line 1: bogus"}, 1, 0, 1},
        {"words split at runs of any white space", "user\t bob \xC2\xA0topic a permission Rw", {}, 1, 0, 0},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so warnings of an earlier case are not counted again.
        log::Capture cap;
        const AclTables t = parse_acl_text(c.text);
        EXPECT_EQ(warnings(cap), c.warns) << c.name;
        EXPECT_EQ(t.rules.size(), c.rules) << c.name;
        EXPECT_EQ(t.roles.size(), c.roles) << c.name;
        // This counts identities, not assign lines: "assign bob r" given twice still yields 1.
        EXPECT_EQ(t.user_roles.size(), c.assigned) << c.name;
    }
}

// File order matters because the first of two equally scored user rules wins later on. The role's
// two lines are split by a user line and must still end up in one role, in order, while bob's
// repeated assignment to r collapses in the set.
TEST(AclFile, RulesKeepFileOrderAndRolesGatherTheirLines) {
    const AclTables t = parse_acl_text(
        "user alice topic a/+ permission READ\nrole r topic x permission deny\nuser alice topic +/b permission "
        "publish\nrole r topic y permission ALL\nassign bob r\nassign bob r\nassign bob s\n");
    ASSERT_EQ(t.rules.size(), 2u);
    EXPECT_EQ(t.rules[0].topic_pattern, "a/+");
    EXPECT_EQ(t.rules[0].permission, Permission::Read);
    EXPECT_EQ(t.rules[1].permission, Permission::Write);
    ASSERT_EQ(t.roles.at("r").rules.size(), 2u);
    EXPECT_EQ(t.roles.at("r").rules[0].permission, Permission::Deny);
    EXPECT_EQ(t.roles.at("r").rules[1].permission, Permission::ReadWrite);
    EXPECT_EQ(t.user_roles.at("bob"), (std::set<std::string, std::less<>>{"r", "s"}));
}

// Covers the synonyms and mixed case, and that near misses such as "r" or the empty word are
// refused. "read write" can only be tested here, since in a file it would be split into two words.
TEST(AclFile, PermissionWords) {
    struct Case {
        const char* word;
        std::optional<Permission> expected;
    };
    const Case cases[] = {
        {"read", Permission::Read},       {"Subscribe", Permission::Read},  {"WRITE", Permission::Write},
        {"publish", Permission::Write},   {"readwrite", Permission::ReadWrite}, {"Rw", Permission::ReadWrite},
        {"all", Permission::ReadWrite},   {"deny", Permission::Deny},       {"NONE", Permission::Deny},
        {"", std::nullopt},               {"read write", std::nullopt},     {"r", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = parse_permission(c.word);
        if (c.expected) {
            ASSERT_TRUE(p) << c.word;
            EXPECT_EQ(*p, *c.expected) << c.word;
        } else {
            ASSERT_FALSE(p) << c.word;
            // The error repeats the word as it was written, so for the empty word the text ends
            // right after the colon and space.
            EXPECT_EQ(p.error().to_string(), std::string("Configuration error: Invalid permission: ") + c.word);
        }
    }
}

class AclFileOnDisk : public ::testing::Test {
protected:
    auth::testing::TempDir dir_;
};

// The third number in the log line is the count of identities with a role: three assign lines name
// only a and b, hence 2. The role q has no rule lines, so it is not among the roles counted, and
// assigning it is no error.
TEST_F(AclFileOnDisk, LoadReportsCountsAndPath) {
    auto path = dir_.write("acl", "user a topic x permission read\nuser b topic y permission deny\nrole r topic z permission rw\n"
                             "assign a r\nassign b r\nassign b q\n");
    log::Capture cap;
    auto m = load_acl_file(path);
    ASSERT_TRUE(m);
    EXPECT_TRUE(cap.contains(log::Level::Info, kTarget,
                             "Loaded 2 user rules, 1 roles, 2 user-role assignments from file: " + path.string()));
    EXPECT_EQ((*m)->acl_file(), path);
}

// A missing file, bad encoding and a folder in place of a file must each give a configuration
// error that names the path and the cause.
TEST_F(AclFileOnDisk, UnreadableFilesAreConfigurationErrors) {
    const auto missing = dir_.path() / "missing";
    // E9 opens a three-byte sequence in UTF-8, but a space follows it, so the text is not valid
    // UTF-8.
    const auto bad_utf8 = dir_.write("latin1", "user caf\xE9 topic a permission read\n");
    struct Case {
        std::filesystem::path path;
        std::string text;
    };
    const Case cases[] = {
        {missing, "Configuration error: Failed to read ACL file " + missing.string() + ": No such file or directory"},
        {bad_utf8,
         "Configuration error: Failed to read ACL file " + bad_utf8.string() + ": stream did not contain valid UTF-8"},
        {dir_.path(), "Configuration error: Failed to read ACL file " + dir_.path().string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        auto m = load_acl_file(c.path);
        // Has to be an ASSERT: the lines below read the error, which exists only when loading
        // failed.
        ASSERT_FALSE(m) << c.path;
        EXPECT_EQ(m.error().kind(), ErrorKind::Configuration);
        EXPECT_EQ(m.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace quenlo::broker::acl
