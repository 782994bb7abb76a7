/*
 * Compares word splitting, lower-casing and the clipboard escape sequence with literal expected
 * bytes, malformed UTF-8 included; the tests share no state and can run in any order.
 */
#include "console_cmd/words.hpp"

#include <gtest/gtest.h>

#include "console_cmd/clipboard.hpp"

namespace vantrel::console_cmd {
namespace {

TEST(ConsoleWords, SplitAtUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"  user\u00A0add \u2003bob\u3000 ", {"user", "add", "bob"}},
        {"a\u0085b\u2028c\u202Fd\u205Fe\u1680f", {"a", "b", "c", "d", "e", "f"}},
        {"\"quoted words\" stay\\ apart", {"\"quoted", "words\"", "stay\\", "apart"}},
        {"zero\u200Bwidth", {"zero\u200Bwidth"}},  // not White_Space
        {"bad\xff byte", {"bad\xff", "byte"}},
    };
    // A mismatch does not end the loop, and the streamed line tells which case failed.
    for (const auto& c : cases) EXPECT_EQ(split_words(c.line), c.words) << c.line;
}

TEST(ConsoleWords, LowerCasesEveryScript) {
    EXPECT_EQ(lower("LOCALNetwork"), "localnetwork");
    EXPECT_EQ(lower("ПРАВА"), "права");
    EXPECT_EQ(lower("ÄÖÜ 5.0"), "äöü 5.0");
    EXPECT_EQ(lower("A\xff"), "a\xff");
}

TEST(Clipboard, Osc52Sequence) {
    EXPECT_EQ(osc52(""), "\x1b]52;c;\x07");
    EXPECT_EQ(osc52("abc"), "\x1b]52;c;YWJj\x07");
    EXPECT_EQ(osc52("ab"), "\x1b]52;c;YWI=\x07");
    EXPECT_EQ(osc52("a"), "\x1b]52;c;YQ==\x07");
    // The last two bytes, 5F FF, split into the six-bit values 23, 63 and 60, hence "X/8=": the
    // slash pins the standard base64 alphabet, since the URL-safe one would give an underscore.
    EXPECT_EQ(osc52("kvh_\xff"), "\x1b]52;c;a3ZoX/8=\x07");
}

}  // namespace
}  // namespace vantrel::console_cmd
