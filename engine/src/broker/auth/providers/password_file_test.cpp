/*
 * Feeds short password-file texts to parse_password_text and compares both results: the user map
 * it returns and the warnings it logs. The cases sit in one table, and each row runs under its own
 * log::Capture, so a warning from one row cannot show up in another.
 */
#include "broker/auth/providers/password_file.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quenlo::broker::auth::providers {
namespace {

TEST(PasswordFile, LinesAndTheirWarnings) {
    // An empty warns list means that the text must be parsed without any log event.
    struct Case {
        const char* name;
        const char* text;
        PasswordMap users;
        std::vector<std::string> warns;
    };
    const Case cases[] = {
        {"CRLF, blanks, indented comments and spaces around the colon",
         "# accounts\r\n\r\n   # indented comment\r\n alice : $argon2id$x \r\nbob:$h2\r\n\tcarol\t:\t$h3",
         {{"alice", "$argon2id$x"}, {"bob", "$h2"}, {"carol", "$h3"}},
         {}},
        {"a line without colon and one starting with it",
         "alice:$a\n\nbob\n:$orphan\ncarol:$c",
         {{"alice", "$a"}, {"carol", "$c"}},
         {"Invalid format in password file at line 3", "Empty username in password file at line 4"}},
        {"only the first colon splits", "dave:$x:y:z", {{"dave", "$x:y:z"}}, {}},
        {"the later line for a user wins", "eve:$first\neve:$second", {{"eve", "$second"}}, {}},
        {"user names are case-sensitive keys", "Eve:$1\neve:$2", {{"Eve", "$1"}, {"eve", "$2"}}, {}},
        {"nothing after the colon is an empty hash", "frank:", {{"frank", ""}}, {}},
        {"a user name of blanks is empty", " \xC2\xA0 :$h", {}, {"Empty username in password file at line 1"}},
        {"a last line without line break counts", "a:$1\nb:$2", {{"a", "$1"}, {"b", "$2"}}, {}},
    };
    for (const auto& c : cases) {
        log::Capture cap;
        EXPECT_EQ(parse_password_text(c.text), c.users) << c.name;
        std::vector<std::string> warns;
        for (const auto& e : cap.events()) {
            EXPECT_EQ(e.level, log::Level::Warn) << c.name;
            EXPECT_EQ(e.target, "quenlo::broker::auth::providers") << c.name;
            warns.push_back(e.message);
        }
        // Compares the whole list, so a missing, extra or reordered warning fails the case too.
        EXPECT_EQ(warns, c.warns) << c.name;
    }
}

}  // namespace
}  // namespace quenlo::broker::auth::providers
