#include "lang/utf8.hpp"

#include <gtest/gtest.h>

namespace vantrel::lang {
namespace {

TEST(Utf8, ValidityOfByteSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Настройки 设置 💾", true},
        {"\xEF\xBB\xBF{}", true},          // a byte-order mark is valid UTF-8
        {std::string("a\0b", 3), true},    // NUL is a character
        {"\x80", false},                   // stray continuation byte
        {"\xC3", false},                   // truncated two-byte sequence
        {"\xE4\xBD", false},               // truncated three-byte sequence
        {"\xC0\xAF", false},               // overlong '/'
        {"\xE0\x80\xAF", false},           // overlong '/'
        {"\xED\xA0\x80", false},           // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},       // above U+10FFFF
        {"\xFF", false},
        {"ok\xC3(", false},                // lead byte followed by a non-continuation
        {"\xF0\x9F\x92\xBE", true},        // U+1F4BE
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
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
