/*
 * Pins down how text is split, measured and edited, with tables and literals that mix ASCII,
 * Cyrillic, wide, combining and malformed input. The splitting cases go through texts, which drops
 * the widths; those are checked separately through display_width.
 */
#include "term/text.hpp"

#include <gtest/gtest.h>

namespace vantrel::term {
namespace {

std::vector<std::string> texts(std::string_view s) {
    std::vector<std::string> out;
    for (const auto& g : graphemes(s)) out.push_back(g.text);
    return out;
}

TEST(TextTest, ControlCharactersBecomeVisibleStandIns) {
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> out;
    };
    // Some literals are split in two because a hex escape would otherwise swallow the hex digits
    // after it. C2 9B is valid UTF-8 for a C1 control, while FF and the cut-off E4 B8 are
    // malformed; all end as U+FFFD, one for each bad byte.
    const Case cases[] = {
        {"escape sequence", "a\x1b[2J", {"a", "\u241b", "[", "2", "J"}},
        {"bell and tab", "\x07\t", {"\u2407", "\u2409"}},
        {"line breaks", "\r\n", {"\u240d", "\u240a"}},
        {"nul", std::string("x\0y", 3), {"x", "\u2400", "y"}},
        {"delete", "\x7f", {"\u2421"}},
        {"C1 CSI", "\xc2\x9b" "31m", {"\ufffd", "3", "1", "m"}},
        {"malformed byte", "\xff" "a", {"\ufffd", "a"}},
        {"truncated sequence", "\xe4\xb8", {"\ufffd", "\ufffd"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(c.in), c.out) << c.name;
}

TEST(TextTest, ClustersAndWidths) {
    EXPECT_EQ(texts("e\u0301x"), (std::vector<std::string>{"e\u0301", "x"}));
    // Four regional indicators in a row must make two flags, not one cluster or four.
    EXPECT_EQ(texts("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"),
              (std::vector<std::string>{"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"}));
    EXPECT_EQ(display_width("ab"), 2u);
    EXPECT_EQ(display_width("\u754c\u754c"), 4u);
    EXPECT_EQ(display_width("Привет"), 6u);
    EXPECT_EQ(display_width("e\u0301"), 1u);
    EXPECT_EQ(display_width("\x1b"), 1u);
}

TEST(TextTest, CharactersCountCodePoints) {
    EXPECT_EQ(char_count("Клиенты"), 7u);
    EXPECT_EQ(pad_chars("Порт", 6), "Порт  ");
    EXPECT_EQ(pad_chars("toolong", 3), "toolong");
    // The last two characters take two and four bytes, so a pop that removed single bytes would
    // fail here.
    std::string s = "ab\u00e9\U0001F600";
    pop_char(s);
    EXPECT_EQ(s, "ab\u00e9");
    pop_char(s);
    EXPECT_EQ(s, "ab");
    std::string empty;
    pop_char(empty);
    EXPECT_EQ(empty, "");
}

}  // namespace
}  // namespace vantrel::term
