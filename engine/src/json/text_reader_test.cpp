/*
 * Pins down the text reader's behaviour through parse_document and through JsonTextReader
 * directly. The error table runs each bad text through both parsing and skipping, so the two
 * cannot drift apart in message or position. The remaining tests cover the nesting limit, number
 * kinds around the 64-bit borders, string decoding, repeated keys and stopping after one value.
 * Failed comparisons of errors print readably through PrintTo from testing.hpp.
 */
#include "json/text_reader.hpp"
#include "json/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenlo::json {
namespace {

// Gives depth opening brackets followed by as many closing ones: 2 gives "[[]]", with the
// innermost array empty.
std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// Every syntax message with the place it points at: the column of the character
// that could not be accepted, or the end of the text.
TEST(JsonTextReader, SyntaxErrorsAndPositions) {
    // Columns count bytes from the start of the line, so column 0 on a later line means the
    // newline itself was the character refused.
    struct Case {
        std::string text;
        std::string message;
        std::size_t line;
        std::size_t column;
    };
    // The last two rows show the limit counting arrays and objects together. The prefix {"a": is 5
    // bytes and opens one container, so the 127th bracket is the 128th container and sits at
    // column 5 + 127 = 132. The row of 400 nines overflows the integer scan, is converted as a
    // double and is then found too large, at the end of the literal.
    const Case cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {"   ", "EOF while parsing a value", 1, 3},
        {" \n  ", "EOF while parsing a value", 2, 2},
        {"{} {}", "trailing characters", 1, 4},
        {"1 2", "trailing characters", 1, 3},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {"[1,]", "trailing comma", 1, 4},
        {"[1, \n ]", "trailing comma", 2, 2},
        {"[1,", "EOF while parsing a value", 1, 3},
        {"[1", "EOF while parsing a list", 1, 2},
        {"[", "EOF while parsing a list", 1, 1},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"{1:2}", "key must be a string", 1, 2},
        {"{,}", "key must be a string", 1, 2},
        {"{\"a\":1", "EOF while parsing an object", 1, 6},
        {"{\"a\"", "EOF while parsing an object", 1, 4},
        {"{", "EOF while parsing an object", 1, 1},
        {"{\"a\":1,", "EOF while parsing a value", 1, 7},
        {"{\"a\":", "EOF while parsing a value", 1, 5},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"nul", "EOF while parsing a value", 1, 3},
        {"nulx", "expected ident", 1, 4},
        {"trUe", "expected ident", 1, 3},
        {"fals", "EOF while parsing a value", 1, 4},
        {"{\n  \"a\": tru\n}", "expected ident", 3, 0},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
        {"x", "expected value", 1, 1},
        {"[1, }", "expected value", 1, 5},
        {"01", "invalid number", 1, 2},
        {"-", "EOF while parsing a value", 1, 1},
        {"-a", "invalid number", 1, 2},
        {"1.", "EOF while parsing a value", 1, 2},
        {"1.x", "invalid number", 1, 3},
        {"1e", "EOF while parsing a value", 1, 2},
        {"1e+", "EOF while parsing a value", 1, 3},
        {"1ex", "invalid number", 1, 3},
        {"1e400", "number out of range", 1, 5},
        {"-1e400", "number out of range", 1, 6},
        {std::string(400, '9'), "number out of range", 1, 400},
        {"\"\\x\"", "invalid escape", 1, 3},
        {"\"\\u12G4\"", "invalid escape", 1, 6},
        {"\"\\u12", "EOF while parsing a string", 1, 5},
        {"\"\\", "EOF while parsing a string", 1, 2},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"\\uD800x\"", "unexpected end of hex escape", 1, 8},
        {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
        {"\"\\uD800", "EOF while parsing a string", 1, 7},
        {"\"\xff\"", "invalid unicode code point", 1, 2},
        {"\"\xc3(\"", "invalid unicode code point", 1, 3},
        {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 4},
        {nested_arrays(128), "recursion limit exceeded", 1, 128},
        {"{\"a\":" + nested_arrays(127) + "}", "recursion limit exceeded", 1, 132},
    };
    for (const auto& c : cases) {
        auto v = parse_document(c.text);
        // Stops the test here, since asking a successful result for its error is not allowed.
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error(), (JsonReadError{c.message, c.line, c.column})) << c.text << " -> " << v.error().to_string();
        // Skipping a value walks the same grammar.
        JsonTextReader r(c.text);
        auto skipped = r.skip_value();
        // Some rows hold a complete value followed by rubbish, such as "1 2". Skipping succeeds
        // there and the error has to come from end_of_text; otherwise the skip error is kept.
        auto end = skipped ? r.end_of_text() : skipped;
        ASSERT_FALSE(end) << c.text;
        // Compares the whole error, message and position, not just the fact of failing.
        EXPECT_EQ(end.error(), v.error()) << c.text;
    }
}

// The object in the second check takes one level, which leaves 126 for the arrays inside it.
TEST(JsonTextReader, NestingLimitAllows127OpenContainers) {
    EXPECT_TRUE(parse_document(nested_arrays(127)));
    EXPECT_TRUE(parse_document("{\"a\":" + nested_arrays(126) + "}"));
    // Depth is given back when a container closes, so siblings do not add up.
    std::string wide = "[" + nested_arrays(126) + "," + nested_arrays(126) + "]";
    // Each sibling reaches 127 together with the outer array. If a closed array did not return its
    // level, the second sibling would fail almost at once.
    EXPECT_TRUE(parse_document(wide));
}

// A number's kind follows from how it is written and whether it fits: whole numbers stay integers
// as long as 64 bits hold them, while a fraction or an exponent makes a double even for a whole
// value such as 1e2.
TEST(JsonTextReader, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        Number expected;
    };
    // The pairs sit on either side of a border: 2^64 - 1 is the last unsigned value and 2^64 is a
    // double; -2^63 is the last signed value and one less is a double, which rounds back to -2^63.
    // The two e-400 rows check that numbers too small for a double become a zero and not an error.
    const Case cases[] = {
        {"0", Number::from_unsigned(0)},
        {"18446744073709551615", Number::from_unsigned(18446744073709551615ULL)},
        {"18446744073709551616", Number::from_float(18446744073709551616.0)},
        {"-1", Number::from_signed(-1)},
        {"-9223372036854775808", Number::from_signed(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Number::from_float(-9223372036854775809.0)},
        {"-0", Number::from_float(-0.0)},
        {"-0.0", Number::from_float(-0.0)},
        {"1.0", Number::from_float(1.0)},
        {"1e2", Number::from_float(100.0)},
        {"1E-2", Number::from_float(0.01)},
        {"2.5e+3", Number::from_float(2500.0)},
        {"1e-400", Number::from_float(0.0)},
        {"-1e-400", Number::from_float(-0.0)},
        {"0.1", Number::from_float(0.1)},
    };
    for (const auto& c : cases) {
        auto v = parse_document(c.text);
        // The message is evaluated only when the assertion fails, so error() is not called on a
        // good value.
        ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
        ASSERT_TRUE(v->is_number()) << c.text;
        EXPECT_EQ(v->as_number(), c.expected) << c.text;
    }
}

TEST(JsonTextReader, StringsDecodeEscapesAndKeepUtf8) {
    // The raw literal passes the backslashes through unchanged, so the reader and not the C++
    // compiler decodes them. The last character is written directly to check that plain UTF-8 is
    // copied as it stands.
    auto v = parse_document(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\uD83D\uDE00 é")");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->as_string(), "\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80 \xc3\xa9");
}

TEST(JsonTextReader, ObjectsKeepLastOfRepeatedKeysInByteOrder) {
    auto v = parse_document(R"({"b":1,"a":2,"b":3,"\u00e9":4,"Z":5,"z":6})");
    ASSERT_TRUE(v) << v.error().to_string();
    const auto& members = v->as_object();
    // Six members go in and five remain, because "b" occurs twice.
    ASSERT_EQ(members.size(), 5u);
    // Order is by unsigned byte: Z is 0x5a, a is 0x61, and the first byte of the last key is 0xc3,
    // which as a signed char would sort first.
    const char* order[] = {"Z", "a", "b", "z", "\xc3\xa9"};
    for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].first, order[i]);
    // The later value 3 replaces the earlier 1.
    EXPECT_EQ(*v->find("b"), Value(Number::from_unsigned(3)));
    EXPECT_EQ(v->find("c"), nullptr);
}

// read_value must stop right behind the closing bracket, so a caller can go on reading from the
// same reader.
TEST(JsonTextReader, ReadsOneValueAndLeavesTheRest) {
    JsonTextReader r("  [1, {\"a\": null}]  , 7");
    auto v = r.read_value();
    ASSERT_TRUE(v);
    // Skips the two blanks after the array and shows that the comma is still unread.
    EXPECT_EQ(r.peek_after_whitespace(), ',');
    auto end = r.end_of_text();
    ASSERT_FALSE(end);
    // The comma is at index 20, so it is reported as column 21.
    EXPECT_EQ(end.error(), (JsonReadError{"trailing characters", 1, 21}));
}

}  // namespace
}  // namespace quenlo::json
