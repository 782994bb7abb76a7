/*
 * Exact messages are pinned for a table of names, one row or more for each reason to refuse, with
 * a fixed bridge identifier. Separate tests vary that identifier and check the trimming that the
 * name and password rules build on.
 */
#include "config/user_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/text.hpp"

namespace vantrel::config {
namespace {

TEST(UserName, Rules) {
    struct Case {
        std::string name;
        std::optional<std::string> problem;  // none: accepted
    };
    // Some literals are split, as in "\xC2\xA0" "b", because a hex escape would otherwise take the
    // following b as another digit.
    const Case cases[] = {
        {"alice", std::nullopt},
        {"dev-01.sensor_3", std::nullopt},
        {"Алиса", std::nullopt},
        {"a#b", std::nullopt},  // "#" only matters at the start, where the password file sees a comment
        {"a*", std::nullopt},
        {"", "Имя пользователя не может быть пустым"},
        {"a b", "Имя пользователя 'a b' не должно содержать пробелы и управляющие символы"},
        {" alice", "Имя пользователя ' alice' не должно содержать пробелы и управляющие символы"},
        {"alice\t", "Имя пользователя 'alice\\x09' не должно содержать пробелы и управляющие символы"},
        {"a\xC2\xA0" "b", "Имя пользователя 'a\xC2\xA0" "b' не должно содержать пробелы и управляющие символы"},
        {"a\xE3\x80\x80" "b", "Имя пользователя 'a\xE3\x80\x80" "b' не должно содержать пробелы и управляющие символы"},
        {"a\x7f", "Имя пользователя 'a\\x7F' не должно содержать пробелы и управляющие символы"},
        {"a\xC2\x85", "Имя пользователя 'a\\xC2\\x85' не должно содержать пробелы и управляющие символы"},
        {"a\xFF", "Имя пользователя 'a\\xFF' не является корректным UTF-8"},
        {"a:b", "Имя пользователя 'a:b' не должно содержать ':'"},
        {"#admin", "Имя пользователя '#admin' не должно начинаться с '#'"},
        {"*", "Имя пользователя не может быть '*'"},
        {"vantrel_bridge", "Имя пользователя 'vantrel_bridge' совпадает с client_id моста"},
    };
    // A failing row is labelled through printable, since several names hold control or invalid
    // bytes.
    for (const auto& c : cases) EXPECT_EQ(user_name_problem(c.name, "vantrel_bridge"), c.problem) << printable(c.name);
}

TEST(UserName, BridgeIdentifierAsTheBridgeRuleWritesIt) {
    EXPECT_TRUE(user_name_problem("edge", "  edge ").has_value());  // the bridge rule uses the trimmed id
    EXPECT_TRUE(user_name_problem("edge_01", "edge \t 01").has_value());  // ... with inner blanks as "_"
    EXPECT_FALSE(user_name_problem("Edge", "edge").has_value());    // case-sensitive, like the ACL
    // Without a bridge identifier, empty or only blanks, no name is reserved, not even the one
    // refused in the table above.
    EXPECT_FALSE(user_name_problem("vantrel_bridge", "").has_value());
    EXPECT_FALSE(user_name_problem("vantrel_bridge", "   ").has_value());
}

TEST(Text, TrimUnicodeWhiteSpace) {
    // The trailing bytes are U+00A0 and U+3000, so trimming has to work on code points, not single
    // bytes.
    EXPECT_EQ(trim(" \t\r\n alice \xC2\xA0\xE3\x80\x80"), "alice");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xFF "), "\xFF");  // invalid bytes are text
    EXPECT_EQ(trim("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // zero-width space is not White_Space
    EXPECT_TRUE(has_outer_white_space(" pw"));
    // Ends in U+2003, a three-byte space.
    EXPECT_TRUE(has_outer_white_space("pw\xE2\x80\x83"));
    EXPECT_FALSE(has_outer_white_space("p w"));
}

}  // namespace
}  // namespace vantrel::config
