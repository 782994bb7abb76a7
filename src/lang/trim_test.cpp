#include "lang/trim.hpp"

#include <gtest/gtest.h>

namespace vantrel::lang {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" en ", "en"},
        {"\t\n\v\f\ren\r\n", "en"},
        {"\u00A0\u3000en\u2028\u0085", "en"},     // no-break, ideographic, line separator, NEL
        {"\u2003My Pack.json\u202F", "My Pack.json"},
        {"a b", "a b"},                             // inner blanks stay
        {"\u200Ben", "\u200Ben"},                   // zero-width space is no white space
        {"\u00A0", ""},
        {"x\xC2", "x\xC2"},                         // a broken tail is text, not space
        {"\xA0x", "\xA0x"},                         // a stray continuation byte is text
        {"设置\u3000", "设置"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vantrel::lang
