/*
 * Checks the text helpers against literal byte strings, because the edge cases lie in bytes an
 * editor would hide or rewrite. The UTF-8 table also tests config::is_valid_utf8, tying the
 * validator and the replacer to one definition of valid text.
 */
#include "broker/auth/text_file.hpp"

#include <gtest/gtest.h>

#include "broker/config/utf8.hpp"

namespace quenlo::broker::auth {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextFile, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // A truncated sequence counts once while its bytes are a possible start: E2 82 gives one
    // U+FFFD. A0 can never follow ED, so ED A0 80 falls apart into three.
    const Case cases[] = {
        {"valid text is unchanged", "p\xC3\xA4ss \xF0\x9F\x94\x91", "p\xC3\xA4ss \xF0\x9F\x94\x91"},
        {"lone continuation byte", "a\x80z", "a" + kFffd + "z"},
        {"Latin-1 byte", "caf\xE9", "caf" + kFffd},
        {"truncated 3-byte sequence is one replacement", "\xE2\x82z", kFffd + "z"},
        {"truncated 4-byte sequence at the end", "x\xF0\x9F\x94", "x" + kFffd},
        {"overlong encoding: two replacements", "\xC0\xAF", kFffd + kFffd},
        {"surrogate half: three replacements", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"bytes F5 to FF", "\xF5\xFF", kFffd + kFffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
        // Text is valid exactly when replacement leaves it unchanged, so rows need no separate
        // flag.
        EXPECT_EQ(config::is_valid_utf8(c.in), c.in == c.out) << c.name;
    }
}

TEST(TextFile, LinesAndWhiteSpace) {
    EXPECT_EQ(split_lines("a\r\nb\n\n c \r\nlast"),
              (std::vector<std::string_view>{"a", "b", "", " c ", "last"}));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(split_lines("").empty());
    // A "\r" inside a line is content; only one directly before "\n" belongs to the break.
    EXPECT_EQ(split_lines("a\rb\n"), (std::vector<std::string_view>{"a\rb"}));

    EXPECT_EQ(trim_space(" \t\xC2\xA0 alice\xE3\x80\x80\r"), "alice");  // NBSP, ideographic space
    EXPECT_EQ(trim_space("\xC3\xA4"), "\xC3\xA4");                      // a non-space that ends in 0xA4
    EXPECT_EQ(trim_space("   "), "");
    EXPECT_EQ(split_words("user\t\xE2\x80\x83 bob  topic"), (std::vector<std::string_view>{"user", "bob", "topic"}));
}

}  // namespace
}  // namespace quenlo::broker::auth
