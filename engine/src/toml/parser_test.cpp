// The grammar and the table rules of toml::parse, through whole documents.
#include "toml/document.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

namespace quenlo::toml {

// Readable failures: a value in TOML-like notation, an error with its span.
void PrintTo(const Value& v, std::ostream* os) {
    // GoogleTest finds this overload through the namespace of Value, so it stands outside the
    // unnamed namespace below, where that lookup would not reach it. There is no default case,
    // which lets a compiler warn when a new kind is added.
    switch (v.kind()) {
        case Kind::String: {
            *os << '"';
            // Read as unsigned char because a signed one would make bytes from 0x80 up negative:
            // they would pass the test below 0x20 and index outside the digit string. As it is,
            // UTF-8 goes through untouched, and 0x1b prints its halves 1 and 11 as "\x1b".
            for (unsigned char c : v.string()) {
                if (c < 0x20 || c == 0x7f) *os << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
                else *os << c;
            }
            *os << '"';
            return;
        }
        // The overflow flag is printed with the digits because a saturated integer has the same
        // magnitude as a true 128-bit maximum; without it, two unequal values could look alike in
        // a failure message.
        case Kind::Integer:
            *os << (v.integer().magnitude_overflows ? "overflowing " : "") << v.integer().decimal()
                << (v.integer().negative ? " (negative)" : "");
            return;
        case Kind::Float: *os << "float " << v.floating().text; return;
        case Kind::Boolean: *os << (v.boolean() ? "true" : "false"); return;
        case Kind::DateTime: *os << v.date_time().text; return;
        case Kind::Array:
            *os << '[';
            // The comma operator keeps the recursive call and the separator in one statement, so
            // both belong to the loop although it has no braces.
            for (const auto& e : v.array()) PrintTo(e, os), *os << ", ";
            *os << ']';
            return;
        case Kind::Table:
            *os << '{';
            for (const auto& e : v.table().entries()) *os << '"' << e.key << "\" = ", PrintTo(e.value, os), *os << ", ";
            *os << '}';
            return;
    }
}

// The end is exclusive, hence the round bracket: a fault on the token in "a = 01" prints as [4,
// 6).
void PrintTo(const ParseError& e, std::ostream* os) { *os << e.message << " at [" << e.span.start << ", " << e.span.end << ")"; }

namespace {

// Expected values; spans play no part in comparing values.
Value str(std::string s) { return Value(std::move(s), {}); }
// The sign is a separate argument because the magnitude is unsigned; that is also the only way to
// write the expected value of "-0", integer(0, true). For an overflowing number the magnitude must
// be given as kU128Max, where the parser saturates.
Value integer(UInt128 magnitude, bool negative = false, bool overflows = false) {
    return Value(Integer{negative, overflows, magnitude}, {});
}
Value floating(std::string text) { return Value(Float{std::move(text)}, {}); }
Value boolean(bool b) { return Value(b, {}); }
Value date_time(std::string text) { return Value(DateTime{std::move(text)}, {}); }
Value array(std::initializer_list<Value> elements) { return Value(Array(elements), {}); }
// Entries in the order given, which must be the order the parser keeps.
Value table(std::initializer_list<std::pair<std::string, Value>> entries) {
    // Entries go straight into the list, past the builder and its checks. Nothing here sorts them
    // or refuses a duplicate, so an expected table written in the wrong order shows up as a
    // mismatch.
    Table t;
    for (const auto& [key, value] : entries) t.entries().push_back(Entry{key, {}, value});
    return Value(std::move(t), {});
}

// Two to the power of 128, less one. Being also the saturation value, it serves both the largest
// integer that fits and those that do not; only the overflow flag tells them apart.
constexpr UInt128 kU128Max = ~UInt128(0);

// The separator stands between pieces and not at the ends: repeat("a", 3, ".") gives "a.a.a". For
// one-character pieces and separators the length is 2n - 1, which the nesting test uses to compute
// offsets. An `n` of zero gives an empty string.
std::string repeat(std::string_view piece, int n, std::string_view separator = "") {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(i ? separator : "") + std::string(piece);
    return out;
}

// Where `needle` first stands in `text` at or after `from`.
Span span_of(std::string_view text, std::string_view needle, std::size_t from = 0) {
    // EXPECT is used because ASSERT needs a function returning void. After a missing needle the
    // span that comes back means nothing, so the failure recorded here is the one to look at, not
    // the comparisons that follow it.
    auto at = text.find(needle, from);
    EXPECT_NE(at, std::string_view::npos) << needle;
    return {at, at + needle.size()};
}

// The value of `v` in "v = <text>".
void expect_value(const std::string& text, const Value& expected) {
    // The prefix is four bytes, so the value has to start at 4 and reach the end of the text. That
    // makes each call check the span along with the value, and it means `text` cannot carry
    // trailing blanks or a comment.
    auto doc = parse("v = " + text);
    // The streamed message is evaluated only when the assertion fails, which is why doc.error()
    // may stand here: on success there is no error to read. A failure leaves this function alone,
    // and the caller's loop goes on with its next case.
    ASSERT_TRUE(doc) << text << ": " << testing::PrintToString(doc.error());
    const Value* v = doc->table().find("v");
    ASSERT_NE(v, nullptr) << text;
    EXPECT_EQ(*v, expected) << text;
    EXPECT_EQ(v->span(), (Span{4, 4 + text.size()})) << text;
}

// A document that must be refused, with the exact message and the byte range it must point at. The
// text is a std::string, so a case can hold a NUL byte when it is built with an explicit length.
struct ErrorCase {
    std::string text;
    std::string message;
    Span span;
};

// Message and span are compared exactly, so rewording a message in the parser means changing the
// cases here. A text that parses ends the list at once, because there is no error to look at; a
// wrong message or span is only recorded and the remaining cases still run.
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().message, c.message) << c.text;
        EXPECT_EQ(doc.error().span, c.span) << c.text << " -> " << testing::PrintToString(doc.error());
    }
}

// Raw literals hold the TOML text as written, ordinary ones are used where the text needs real
// newlines or bytes. The \x case expects six bytes, 41, 00, c3 a9 and c3 bf, and states that
// length because a plain literal would end at the NUL. Where five quotes follow the x in a
// multi-line string, the first two are text and the last three close it.
TEST(TomlParser, StringsDecodeEscapesAndMultiLineRules) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("plain")", "plain"},
        {R"("\b\t\n\f\r\"\\")", "\b\t\n\f\r\"\\"},
        {R"("\e[0m")", "\x1b[0m"},
        // \xHH names U+00HH, so above 0x7F it is two bytes of UTF-8.
        {R"("\x41\x00\xe9\xFF")", std::string("A\0\xc3\xa9\xc3\xbf", 6)},
        {R"("\u00E9\U0001F600")", "\xc3\xa9\xf0\x9f\x98\x80"},
        {"\"tab\there \xc3\xa9\"", "tab\there \xc3\xa9"},
        {R"('C:\path\n')", R"(C:\path\n)"},
        {"''", ""},
        {"\"\"", ""},
        // The newline straight after the opening delimiter is dropped, every other kept.
        {"\"\"\"\nfirst\nsecond\n\"\"\"", "first\nsecond\n"},
        {"\"\"\"\r\nline\r\n\"\"\"", "line\n"},
        {"'''\n\nraw\\n'''", "\nraw\\n"},
        // A backslash ending a line swallows the newlines and blanks after it.
        {"\"\"\"one \\\n\n    two\"\"\"", "one two"},
        {"\"\"\"one \\ \t\r\n  \t two\"\"\"", "one two"},
        {"\"\"\"\\\n\"\"\"", ""},
        // One or two quotes may end the text before the closing three, or stand inside it.
        {"\"\"\"x\"\"\"\"", "x\""},
        {"\"\"\"x\"\"\"\"\"", "x\"\""},
        {"\"\"\"\"x\"\" y\"\"\"", "\"x\"\" y"},
        {"'''x'''''", "x''"},
        {"''''x'' y'''", "'x'' y"},
        {"\"\"\"a\\\"\"\"b\"\"\"", "a\"\"\"b"},
    };
    // Each span is checked too, so the delimiters have to be counted as part of the value even
    // where the decoded text is empty.
    for (const auto& [text, expected] : cases) expect_value(text, str(expected));
}

// The limits are built from bit counts: 32 hex digits of four bits make 128, and so do a leading
// octal 3 with two bits and 42 sevens with three each. A 1 followed by 32 hex or 128 binary zeros
// is the next number up, which must saturate instead of failing. Floats stay text, so "1e400" is
// accepted although no double can hold it, and "1e-0_7" shows that an exponent may begin with a
// zero.
TEST(TomlParser, NumbersAndBooleans) {
    const std::pair<std::string, Value> cases[] = {
        {"0", integer(0)},
        {"+0", integer(0)},
        {"-0", integer(0, true)},
        {"1_000", integer(1000)},
        {"-17", integer(17, true)},
        {"+99", integer(99)},
        {"0xDEAD_beef", integer(0xdeadbeef)},
        {"0x00ff", integer(255)},
        {"0o755", integer(0755)},
        {"0b1101", integer(13)},
        // The full unsigned 128-bit range, in every radix, and one past it.
        {"340282366920938463463374607431768211455", integer(kU128Max)},
        {"0x" + std::string(32, 'f'), integer(kU128Max)},
        {"0o3" + std::string(42, '7'), integer(kU128Max)},
        {"0b" + std::string(128, '1'), integer(kU128Max)},
        {"340282366920938463463374607431768211456", integer(kU128Max, false, true)},
        {"-340282366920938463463374607431768211456", integer(kU128Max, true, true)},
        {"0x1" + std::string(32, '0'), integer(kU128Max, false, true)},
        {"0b1" + std::string(128, '0'), integer(kU128Max, false, true)},
        {std::string(200, '9'), integer(kU128Max, false, true)},
        // Floats are kept as written, less their underscores.
        {"3.14", floating("3.14")},
        {"-0.0", floating("-0.0")},
        {"+1.5", floating("+1.5")},
        {"0e0", floating("0e0")},
        {"1E6", floating("1E6")},
        {"6.02e+23", floating("6.02e+23")},
        {"1e-0_7", floating("1e-07")},
        {"1_000.000_1", floating("1000.0001")},
        {"0.000_1", floating("0.0001")},
        {"1e400", floating("1e400")},
        {"inf", floating("inf")},
        {"+inf", floating("+inf")},
        {"-inf", floating("-inf")},
        {"nan", floating("nan")},
        {"+nan", floating("+nan")},
        {"-nan", floating("-nan")},
        {"true", boolean(true)},
        {"false", boolean(false)},
    };
    for (const auto& [text, expected] : cases) expect_value(text, expected);
}

// Letter case, a space as separator, missing seconds and the written offset must all survive,
// since the value is the source text itself. The two leap days cover a year divisible by 400 and
// an ordinary leap year; 1900, divisible by 100 only, is among the refused dates further down. A
// second of 60 is accepted, 61 is not.
TEST(TomlParser, DateTimesKeepTheirText) {
    const char* cases[] = {
        "1979-05-27T07:32:00Z",
        "1979-05-27t07:32:00z",
        "1979-05-27 07:32:00.999999-07:00",
        "1979-05-27T00:32:00+23:59",
        "1979-05-27T07:32",
        "1979-05-27T07:32Z",
        "1979-05-27T07:32:00",
        "1979-05-27",
        "07:32:00",
        "07:32",
        "00:00:00.5",
        "2000-02-29",
        "2024-02-29",
        "1979-12-31T23:59:60Z",
    };
    for (const char* text : cases) expect_value(text, date_time(text));

    // A space joins a time only when a digit follows it.
    auto doc = parse("d = 1979-05-27 # a date alone\n");
    ASSERT_TRUE(doc) << testing::PrintToString(doc.error());
    EXPECT_EQ(*doc->table().find("d"), date_time("1979-05-27"));
    // The date is ten bytes long from offset 4, so the space before the comment is not part of its
    // span.
    EXPECT_EQ(doc->table().find("d")->span(), (Span{4, 14}));
}

// Covers how the pieces combine rather than single values. An empty document is an empty table and
// no error. What a token means depends on its place: "3.14" before the equals sign is a dotted key
// of two parts, and "true" and "1234" are ordinary bare keys there. Those two are expected with
// "1234" first, since entries are kept in key order and not in the order written.
TEST(TomlParser, DocumentsOfEveryShape) {
    const std::pair<std::string, Value> cases[] = {
        {"", table({})},
        {"\n\n  \t# only a comment\r\n", table({})},
        {"a . b\t= 1", table({{"a", table({{"b", integer(1)}})}})},
        {"[ a . 'b c' ]\nx = 1", table({{"a", table({{"b c", table({{"x", integer(1)}})}})}})},
        {"a = 1\r\nb = 2\r\n", table({{"a", integer(1)}, {"b", integer(2)}})},
        {"3.14 = 1", table({{"3", table({{"14", integer(1)}})}})},
        {"true = false\n1234 = 5", table({{"1234", integer(5)}, {"true", boolean(false)}})},
        {"'' = 1", table({{"", integer(1)}})},
        // Comments may hold tab and any character that is not a control character.
        {"a = 1 # \t\xc3\xa9 \xc2\x80 ~\n", table({{"a", integer(1)}})},
        {"a = [\n  1, # one\n\n  2,\n]\n", table({{"a", array({integer(1), integer(2)})}})},
        {"a = [ [ 1 ], 'x', { b = 2 }, 1.5, [], ]",
         table({{"a", array({array({integer(1)}), str("x"), table({{"b", integer(2)}}), floating("1.5"), array({})})}})},
        {"a = {\n  b = 1, # c\n\n  c.d = 2,\n}", table({{"a", table({{"b", integer(1)}, {"c", table({{"d", integer(2)}})}})}})},
        {"a = {}", table({{"a", table({})}})},
        {"a = { }\nb = {\n}", table({{"a", table({})}, {"b", table({})}})},
    };
    for (const auto& [text, expected] : cases) {
        auto doc = parse(text);
        ASSERT_TRUE(doc) << text << ": " << testing::PrintToString(doc.error());
        // Spans are left out of this comparison; they have a test of their own.
        EXPECT_EQ(*doc, expected) << text;
    }
}

// One expected tree serves each spelling because comparison ignores spans and the parser sorts
// entries. Two of the texts write `d` before `c` on purpose: if insertion order were kept, they
// would no longer equal the others.
TEST(TomlParser, DottedKeysHeadersAndInlineTablesBuildTheSameTree) {
    const Value expected = table({{"a", table({{"b", table({{"c", integer(1)}, {"d", integer(2)}})}})}});
    const char* texts[] = {
        "a.b.c = 1\na.b.d = 2",
        "[a]\nb.c = 1\nb.d = 2",
        "[a.b]\nd = 2\nc = 1",
        "a = {b = {c = 1, d = 2}}",
        "a = {b.c = 1, b.d = 2}",
        "[a]\nb = {d = 2, c = 1}",
    };
    for (const char* text : texts) {
        auto doc = parse(text);
        ASSERT_TRUE(doc) << text << ": " << testing::PrintToString(doc.error());
        EXPECT_EQ(*doc, expected) << text;
    }
}

// A header that passes through an array of tables continues in its newest element. Hence the
// second [fruit.physical] is no duplicate: two further [[fruit]] headers stand between it and the
// first, and it lands in the banana element. The two [[fruit]] lines in a row leave an empty table
// in the middle, which must be kept.
TEST(TomlParser, ArrayOfTablesHeadersAppendAndLeadIntoTheLastElement) {
    auto doc = parse(
        "[[fruit]]\n"
        "name = 'apple'\n"
        "[fruit.physical]\n"
        "color = 'red'\n"
        "[[fruit.variety]]\n"
        "name = 'red delicious'\n"
        "[[fruit.variety]]\n"
        "name = 'granny smith'\n"
        "[[fruit]]\n"
        "[[fruit]]\n"
        "name = 'banana'\n"
        "[[fruit.variety]]\n"
        "name = 'plantain'\n"
        "[fruit.physical]\n"
        "color = 'yellow'\n");
    ASSERT_TRUE(doc) << testing::PrintToString(doc.error());
    auto expected = table({{"fruit", array({
                                          table({{"name", str("apple")},
                                                 {"physical", table({{"color", str("red")}})},
                                                 {"variety", array({table({{"name", str("red delicious")}}),
                                                                    table({{"name", str("granny smith")}})})}}),
                                          table({}),
                                          table({{"name", str("banana")},
                                                 {"physical", table({{"color", str("yellow")}})},
                                                 {"variety", array({table({{"name", str("plantain")}})})}}),
                                      })}});
    EXPECT_EQ(*doc, expected);
}

TEST(TomlParser, TableRules) {
    expect_errors({
        // A key twice in one table, however each was written.
        {"a = 1\na = 2", "duplicate key", {6, 7}},
        {"a = 1\n'a' = 2", "duplicate key", {6, 9}},
        {"\"\xc3\xa9\" = 1\n\"\\u00e9\" = 2", "duplicate key", {9, 17}},
        {"a = 1\n[a]", "duplicate key", {7, 8}},
        {"a = 1\na.b = 2", "duplicate key", {6, 7}},
        {"a = 1\n[a.b]", "duplicate key", {7, 8}},
        {"[a]\nb = 1\n[a.b]", "duplicate key", {13, 14}},
        {"[a]\nx = 1\n[a.x.y]", "duplicate key", {13, 14}},
        {"a.b = 1\na.b.c = 2", "duplicate key", {10, 11}},
        {"a.b.c = 1\na.b = 2", "duplicate key", {12, 13}},
        {"a = [1]\n[a]", "duplicate key", {9, 10}},
        {"x = {a = 1, a = 2}", "duplicate key", {12, 13}},
        {"x = {a.b = 1, a.b = 2}", "duplicate key", {16, 17}},
        // A table is defined once, by a header or by dotted keys.
        {"[a]\n[a]", "table defined twice", {5, 6}},
        {"[a]\nb = 1\n['a']\n", "table defined twice", {11, 14}},
        {"[[a]]\n[a.b]\n[a.b]", "table defined twice", {15, 16}},
        {"a.b = 1\n[a]", "table already defined by dotted keys", {9, 10}},
        {"[a]\nb.c = 1\n[a.b]", "table already defined by dotted keys", {15, 16}},
        // Dotted keys claim a table only ever named in headers, and then own it.
        {"[a.b.c]\n[a]\nb.d = 1\n[a.b]", "table already defined by dotted keys", {23, 24}},
        {"[a.b.c]\nz = 9\n[a]\nb.c.t = 1", "dotted keys cannot extend a table defined by a header", {20, 21}},
        {"[a.b]\n[a]\nb.x = 1", "dotted keys cannot extend a table defined by a header", {10, 11}},
        // Inline tables and arrays written as values are closed.
        {"a = {}\na.b = 1", "cannot extend an inline table", {7, 8}},
        {"a = {}\n[a]", "cannot extend an inline table", {8, 9}},
        {"a = {b = {}}\n[a.b.c]", "cannot extend an inline table", {14, 15}},
        {"a = {b = 1}\n[[a]]", "cannot extend an inline table", {14, 15}},
        {"x = {a = {b = 1}, a.c = 2}", "cannot extend an inline table", {18, 19}},
        {"a = []\n[[a]]", "cannot append to a static array", {9, 10}},
        {"a = [{}]\n[a.b]", "cannot extend a static array", {10, 11}},
        {"a = [1]\na.b = 1", "cannot extend a static array", {8, 9}},
        // An array of tables and a table do not turn into each other.
        {"[[a]]\n[a]", "an array of tables cannot be redefined as a table", {7, 8}},
        {"[a]\n[[a]]", "a table cannot be redefined as an array of tables", {6, 7}},
        {"[a.b]\n[[a]]", "a table cannot be redefined as an array of tables", {8, 9}},
        {"a.b = 1\n[[a]]", "a table cannot be redefined as an array of tables", {10, 11}},
        {"[[p.a]]\n[p]\na.x = 1", "dotted keys cannot extend an array of tables", {12, 13}},
    });

    // The permitted neighbours of the cases above, which keep the rules from becoming too strict.
    // A table merely named on the way to another may still get its own header, once, in whatever
    // order the two come. Dotted keys may go on adding to a table they made, and a header may open
    // a new table beneath it. A repeated [a.b] is fine when a new [[a]] element has started in
    // between.
    const char* valid[] = {
        "[x.y.z.w]\n[x]",
        "[a.b]\n[a]",
        "[[a.b]]\n[a]",
        "[a]\nb.c = 1\n[a.b.d]",
        "[a]\nb.c = 1\nb.d = 2\n[a.b.e]\n[a.b.e.f]",
        "[a.b.c]\n[a]\nb.d = 1",
        "a.b = 1\na.c = 2",
        "[[a]]\n[a.b]\n[[a]]\n[a.b]",
        "[a]\n[[a.b]]\n[[a.b]]",
        "x = {a.b = 1, a.c = 2}",
    };
    for (const char* text : valid) {
        auto doc = parse(text);
        // EXPECT is enough, since nothing afterwards reads the document; only acceptance matters
        // here, not the resulting tree.
        EXPECT_TRUE(doc) << text << ": " << testing::PrintToString(doc.error());
    }
}

// The spans follow a pattern worth keeping. A bad number is marked from its first to its last
// character, sign included. A missing piece of grammar marks the one character found instead, or
// an empty range at the end of the text, as in "a =" with 3 to 3. An unterminated string, array or
// inline table is marked from its opening delimiter, while a forbidden control character is marked
// alone.
TEST(TomlParser, SyntaxErrorsPointAtTheFault) {
    // Close pairs show which branch speaks. "0X1F" has no known prefix, so the decimal scan reads
    // the 0 and stops at the X; "0o8" has one, but no octal digit after it. "infinity" starts with
    // a letter and is refused as a word, whereas "+infinity" goes to the number reader and fails
    // there. Texts with a NUL byte give their length, 8 and 4, because the literal would otherwise
    // be cut at that byte.
    expect_errors({
        // Numbers
        {"a = 01", "leading zeros are not allowed", {4, 6}},
        {"a = -01.5", "leading zeros are not allowed", {4, 9}},
        {"a = 1__0", "an underscore must stand between two digits", {4, 8}},
        {"a = 1_", "an underscore must stand between two digits", {4, 6}},
        {"a = _1", "an underscore must stand between two digits", {4, 6}},
        {"a = 1_.5", "an underscore must stand between two digits", {4, 8}},
        {"a = 1._5", "an underscore must stand between two digits", {4, 8}},
        {"a = 1e_5", "an underscore must stand between two digits", {4, 8}},
        {"a = 0x_1", "an underscore must stand between two digits", {4, 8}},
        {"a = 1.", "invalid number", {4, 6}},
        {"a = .5", "invalid number", {4, 6}},
        {"a = 1.e5", "invalid number", {4, 8}},
        {"a = 1e+", "invalid number", {4, 7}},
        {"a = 0x", "invalid number", {4, 6}},
        {"a = 0X1F", "invalid number", {4, 8}},
        {"a = 0b102", "invalid number", {4, 9}},
        {"a = 0o8", "invalid number", {4, 7}},
        {"a = 1.5.3", "invalid number", {4, 9}},
        {"a = +-1", "invalid number", {4, 7}},
        {"a = +infinity", "invalid number", {4, 13}},
        {"a = +0x1", "a hex, octal or binary integer has no sign", {4, 8}},
        {"a = -0b1", "a hex, octal or binary integer has no sign", {4, 8}},
        // Words that are no value
        {"a = infinity", "expected a value", {4, 12}},
        {"a = Inf", "expected a value", {4, 7}},
        {"a = TRUE", "expected a value", {4, 8}},
        {"a = yes", "expected a value", {4, 7}},
        {"a =", "expected a value", {3, 3}},
        {"a = # c", "expected a value", {4, 5}},
        {"a = \nb = 1", "expected a value", {4, 5}},
        {"a = \xc3\xa9", "expected a value", {4, 6}},
        {"a = 1 2", "expected the end of the line", {6, 7}},
        {"a = 7:32", "expected the end of the line", {5, 6}},
        // Strings
        {R"(a = "x\q")", "invalid escape", {6, 8}},
        {R"(a = "\x4")", "invalid escape", {5, 9}},
        {R"(a = "\u12")", "invalid escape", {5, 10}},
        {"a = \"\\", "invalid escape", {5, 6}},
        {"a = \"\\\n\"", "invalid escape", {5, 7}},
        {"a = \"\"\"a\\ b\"\"\"", "invalid escape", {8, 10}},
        {R"(a = "\uD800")", "escape names no Unicode scalar value", {5, 11}},
        {R"(a = "\U00110000")", "escape names no Unicode scalar value", {5, 15}},
        {"a = \"abc", "unterminated string", {4, 8}},
        {"a = \"abc\nb = 1", "unterminated string", {4, 8}},
        {"a = 'abc\r\n", "unterminated string", {4, 8}},
        {"a = \"\"\"abc", "unterminated multi-line string", {4, 10}},
        {"a = '''abc''", "unterminated multi-line string", {4, 12}},
        {"a = \"\"\"a\"\"\"\"\"\"", "three quotes in a row inside a multi-line string", {8, 14}},
        {"a = \"a\x01\"", "control character in a string", {6, 7}},
        {"a = \"a\x7f\"", "control character in a string", {6, 7}},
        {std::string("a = 'a\0'", 8), "control character in a string", {6, 7}},
        {"a = \"\"\"a\rb\"\"\"", "control character in a string", {8, 9}},
        {"a = '''a\x1b'''", "control character in a string", {8, 9}},
        // Dates and times
        {"a = 1979-13-01", "invalid date", {9, 11}},
        {"a = 1979-00-01", "invalid date", {9, 11}},
        {"a = 1979-02-29", "invalid date", {12, 14}},
        {"a = 1900-02-29", "invalid date", {12, 14}},
        {"a = 1979-04-31", "invalid date", {12, 14}},
        {"a = 1979-05-2", "invalid date", {12, 13}},
        {"a = 1979-05-27T24:00:00", "invalid time", {15, 17}},
        {"a = 07:60", "invalid time", {7, 9}},
        {"a = 07:32:61", "invalid time", {10, 12}},
        {"a = 07:32:00.", "invalid time", {13, 13}},
        {"a = 1979-05-27T", "invalid time", {15, 15}},
        {"a = 1979-05-27 07", "invalid time", {17, 17}},
        {"a = 1979-05-27T07:32:00+25:00", "invalid time offset", {24, 26}},
        {"a = 1979-05-27T07:32:00+05", "invalid time offset", {26, 26}},
        {"a = 07:32.5", "invalid date-time", {4, 10}},
        {"a = 07:32:00Z", "invalid date-time", {4, 13}},
        {"a = 1979-05-27x", "invalid date-time", {4, 15}},
        // Keys
        {"a", "expected `=` after a key", {1, 1}},
        {"a b = 1", "expected `=` after a key", {2, 3}},
        {"a\n= 1", "expected `=` after a key", {1, 2}},
        {"= 1", "expected a key", {0, 1}},
        {"a. = 1", "expected a key", {3, 4}},
        {"a..b = 1", "expected a key", {2, 3}},
        {"\x01", "expected a key", {0, 1}},
        {"\"\"\"a\"\"\" = 1", "a key cannot be a multi-line string", {0, 3}},
        {"\"a\nb\" = 1", "unterminated string", {0, 2}},
        // Arrays and inline tables
        {"a = [1 2]", "expected `,` or `]` after an array element", {7, 8}},
        {"a = [1,,2]", "expected a value", {7, 8}},
        {"a = [,]", "expected a value", {5, 6}},
        {"a = [", "unterminated array", {4, 5}},
        {"a = [1", "unterminated array", {4, 6}},
        {"a = [1,\n", "unterminated array", {4, 8}},
        {"a = {b = 1 c = 2}", "expected `,` or `}` after a key/value pair", {11, 12}},
        {"a = {,}", "expected a key", {5, 6}},
        {"a = {b = 1,,}", "expected a key", {11, 12}},
        {"a = {b = 1", "unterminated inline table", {4, 10}},
        {"a = {b\n= 1}", "expected `=` after a key", {6, 7}},
        // Headers
        {"[a", "expected `]` to close the header", {2, 2}},
        {"[[a]", "expected `]]` to close the header", {4, 4}},
        {"[[a] ]", "expected `]]` to close the header", {4, 5}},
        {"[]", "expected a key", {1, 2}},
        {"[ [a]]", "expected a key", {2, 3}},
        {"[a] b = 1", "expected the end of the line", {4, 5}},
        {"[a]]", "expected the end of the line", {3, 4}},
        // Line breaks and comments
        {"a = 1\rb = 2", "carriage return without a line feed", {5, 6}},
        {"# c\r", "carriage return without a line feed", {3, 4}},
        {"a = [\r1]", "carriage return without a line feed", {5, 6}},
        {std::string("# a\0", 4), "control character in a comment", {3, 4}},
        {"# \x0b", "control character in a comment", {2, 3}},
        {"a = [ # \x0c\n]", "control character in a comment", {8, 9}},
        {"a = 1 # \x01", "control character in a comment", {8, 9}},
        {"# \x08", "control character in a comment", {2, 3}},
        {"# \x1b[0m\n", "control character in a comment", {2, 3}},
        {"# \x1f", "control character in a comment", {2, 3}},
        {"a = {\n  b = 1, # \x7f\n}", "control character in a comment", {17, 18}},
    });
}

// How much is marked depends on where the sequence goes wrong. A lead byte that can never be valid
// is marked alone, so f5 80 80 80 gives one byte. A sequence that is complete but encodes
// something forbidden is marked whole: the surrogate ed a0 80 gives three. One that breaks off is
// marked up to the break, two bytes for e2 82 before a quote.
TEST(TomlParser, InvalidUtf8IsRejectedWhereverItStands) {
    expect_errors({
        {"a = \"\xff\"", "invalid UTF-8", {5, 6}},
        {"a = \"\xc3(\"", "invalid UTF-8", {5, 6}},
        {"a = \"\xe2\x82\"", "invalid UTF-8", {5, 7}},
        {"a = \"\xc0\xaf\"", "invalid UTF-8", {5, 6}},          // overlong, lead byte never valid
        {"a = \"\xe0\x80\xaf\"", "invalid UTF-8", {5, 8}},      // overlong
        {"a = \"\xed\xa0\x80\"", "invalid UTF-8", {5, 8}},      // a surrogate
        {"a = \"\xf4\x90\x80\x80\"", "invalid UTF-8", {5, 9}},  // above U+10FFFF
        {"a = \"\xf5\x80\x80\x80\"", "invalid UTF-8", {5, 6}},
        {"a = 1 # \xe2\x82", "invalid UTF-8", {8, 10}},
        {"# \x80", "invalid UTF-8", {2, 3}},
        {"\"\xff\" = 1", "invalid UTF-8", {1, 2}},
        // Checked before the grammar: a fault late in the text wins over an early syntax error.
        {"a = = 1\n# \xff", "invalid UTF-8", {10, 11}},
    });
    // The accepted side of the same limits: U+FFFF, the last character of three bytes, and
    // U+10FFFF, the last of all. Both are noncharacters, yet still valid UTF-8.
    expect_value("\"\xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"", str("\xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf"));
}

// The mark is stripped by position, not by meaning, so the same three bytes must behave as an
// ordinary character anywhere but at offset 0.
TEST(TomlParser, ByteOrderMarkOnlyAtTheStart) {
    const std::string bom = "\xef\xbb\xbf";
    auto doc = parse(bom + "a = 1\n");
    ASSERT_TRUE(doc) << testing::PrintToString(doc.error());
    EXPECT_EQ(*doc, table({{"a", integer(1)}}));
    // Offsets still count the mark.
    EXPECT_EQ(doc->span(), (Span{0, 9}));
    // The key follows the three bytes of the mark. The root's span nevertheless begins at 0 and
    // ends at 9, three bytes of mark and six of text.
    EXPECT_EQ(doc->table().entries()[0].key_span, (Span{3, 4}));

    // With the mark skipped, nothing is left, and that is an empty document.
    auto only = parse(bom);
    ASSERT_TRUE(only);
    EXPECT_EQ(*only, table({}));

    // Anywhere else it is the character U+FEFF: text in a string or a quoted
    // key, and no bare key.
    expect_value("\"" + bom + "\"", str(bom));
    // Both uses in one text: the first mark is skipped, the one between the quotes is kept as the
    // key.
    auto quoted = parse(bom + "'" + bom + "' = 1");
    ASSERT_TRUE(quoted) << testing::PrintToString(quoted.error());
    EXPECT_EQ(*quoted, table({{bom, integer(1)}}));
    // In the second case the first mark is dropped and the other is met where a key should begin,
    // so the fault covers bytes 3 to 6.
    expect_errors({
        {"a = " + bom, "expected a value", {4, 7}},
        {bom + bom + " = 1", "expected a key", {3, 6}},
    });
}

// Tries each key both before an equals sign and inside a header, since the two reach the key
// reader by different ways. Keys such as "-", "--" and "1979" look like the start of a number or
// date but must be read as plain names.
TEST(TomlParser, BareKeysAreAsciiLettersDigitsUnderscoresAndHyphens) {
    for (const char* key : {"a", "Z", "0", "-", "_", "A-z_09", "--", "1979"}) {
        auto doc = parse(std::string(key) + " = 1\n[" + key + "x]");
        ASSERT_TRUE(doc) << key << ": " << testing::PrintToString(doc.error());
        // The header's name is the key with an "x" added, and a string sorts before any longer one
        // it begins. That fixes the positions 0 and 1 whatever the key is.
        EXPECT_EQ(doc->table().entries().at(0).key, key);
        EXPECT_EQ(doc->table().entries().at(1).key, std::string(key) + "x");
    }
    // Every other character needs quotes, letters of other scripts included; the
    // fault covers the whole character.
    const char* not_keys[] = {
        "\xc3\xa9",          // U+00E9 e with acute
        "\xc3\x85",          // U+00C5
        "\xc2\xb2",          // superscript two
        "\xe6\x97\xa5",      // CJK
        "\xe2\x82\xac",      // U+20AC euro sign
        "\xe2\x80\x8d",      // zero width joiner
        "\xf0\x9f\x98\x82",  // U+1F602, outside the basic plane
        "\xc3\x97",          // U+00D7 multiplication sign
        "\xe3\x80\x80",      // U+3000 ideographic space
        "+", "*", "$", "@", "~", "/", "\\",
    };
    for (const char* c : not_keys) {
        // The length in bytes, not characters: 1 for "+", 2 for é, 4 for the emoji. The expected
        // spans are computed from it.
        const std::size_t n = std::strlen(c);
        // The same character is met in three places. At the start of a line and after the dot in a
        // header, no key has begun, so a key is missing. After the `a`, the key simply ends, and
        // the fault is the missing equals sign at offset 1.
        expect_errors({
            {std::string(c) + " = 1", "expected a key", {0, n}},
            {"a" + std::string(c) + " = 1", "expected `=` after a key", {1, 1 + n}},
            {"[a." + std::string(c) + "]", "expected a key", {3, 3 + n}},
        });
    }
    // Quoted, any of them is a key.
    auto quoted = parse("\"\xc3\xa9\" = 1\n'\xe6\x97\xa5' = 2");
    ASSERT_TRUE(quoted) << testing::PrintToString(quoted.error());
    EXPECT_EQ(*quoted, table({{"\xc3\xa9", integer(1)}, {"\xe6\x97\xa5", integer(2)}}));
}

// Order is by unsigned byte, not by number or alphabet: "10" comes before "9", capitals before
// small letters, and é, starting with 0xc3, after "z". Lookup depends on this order being right,
// so both are tested on the same table. The headers [c], [b.x] and [b] add tables out of order to
// show that they are sorted in like the values.
TEST(TomlParser, EntriesAreSortedByKeyBytesAndFound) {
    auto doc = parse(
        "z = 1\n"
        "\"\xc3\xa9\" = 2\n"
        "A = 3\n"
        "a = 4\n"
        "\"a b\" = 5\n"
        "\"\" = 6\n"
        "'10' = 7\n"
        "9 = 8\n"
        "\"\\u0000\" = 9\n"
        "[c]\n"
        "[b.x]\n"
        "[b]\n");
    ASSERT_TRUE(doc) << testing::PrintToString(doc.error());
    const Table& root = doc->table();
    // The key of one NUL byte needs the counted constructor, because a literal "\0" would turn
    // into a second empty string. The empty key sorts before it as the shorter of the two.
    const std::string order[] = {"", std::string(1, '\0'), "10", "9", "A", "a", "a b", "b", "c", "z", "\xc3\xa9"};
    ASSERT_EQ(root.size(), std::size(order));
    for (std::size_t i = 0; i < root.size(); ++i) {
        EXPECT_EQ(root.entries()[i].key, order[i]) << i;
        // The pointer has to be that of the entry itself, so a lookup that lands on a neighbour
        // fails even if the values were equal.
        EXPECT_EQ(root.find(order[i]), &root.entries()[i].value) << i;
    }
    EXPECT_EQ(root.find("a")->integer().to_u64(), 4u);
    // Each absent key falls near a present one: "1" and "\xc3" are beginnings of real keys, "a "
    // lies between "a" and "a b", "B" between "A" and "a", and "zz" between "z" and é. A search
    // that stops at the nearest entry without comparing for equality would be caught.
    for (std::string_view missing : {"B", "a ", "1", "\xc3", "zz"}) EXPECT_EQ(root.find(missing), nullptr) << missing;
}

// One text holds each way in which a table can come about, because the span of a table depends on
// what defined it. Offsets are looked up in the text instead of being written as numbers, so the
// document can be changed without counting bytes anew.
TEST(TomlParser, SpansOfValuesTablesAndKeys) {
    const std::string text =
        "name = \"x\"\n"
        "[t.u]\n"
        "k.l = [1, {m = 2}]\n"
        "[[arr]]\n"
        "[[arr]]\n"
        "[x.y]\n"
        "[x]\n"
        "p.q.r = 1\n";
    auto doc = parse(text);
    ASSERT_TRUE(doc) << testing::PrintToString(doc.error());
    const Table& root = doc->table();
    // Searches from front to back instead of using find(), so a broken lookup cannot disturb this
    // test. The return type is spelled out because a plain lambda would return a copy, and the
    // nested calls below would then refer into a destroyed temporary. The table must not be empty:
    // after a miss the first entry is returned so that there is something to refer to.
    auto entry = [](const Table& t, std::string_view key) -> const Entry& {
        for (const auto& e : t.entries())
            if (e.key == key) return e;
        ADD_FAILURE() << key;
        return t.entries().front();
    };
    EXPECT_EQ(doc->span(), (Span{0, text.size()}));

    EXPECT_EQ(entry(root, "name").key_span, span_of(text, "name"));
    EXPECT_EQ(entry(root, "name").value.span(), span_of(text, "\"x\""));

    // Named only inside a header: the key up to that part. Defined by one: the header.
    const std::size_t header = text.find("[t.u]");
    // The bracket is at `header`, so `t` takes the one byte after it. Its value and its key share
    // that range, as no header of its own gives the table a wider one.
    EXPECT_EQ(entry(root, "t").value.span(), (Span{header + 1, header + 2}));
    EXPECT_EQ(entry(root, "t").key_span, (Span{header + 1, header + 2}));
    const Entry& u = entry(entry(root, "t").value.table(), "u");
    EXPECT_EQ(u.value.span(), span_of(text, "[t.u]"));
    EXPECT_EQ(u.key_span, (Span{header + 3, header + 4}));

    // Defined by a dotted key: the key up to that part.
    const Entry& k = entry(u.value.table(), "k");
    // span_of takes the first match, which works for one-letter needles like this only while no
    // earlier line contains the letter. Keep that in mind when adding lines to the text.
    EXPECT_EQ(k.value.span(), span_of(text, "k"));
    const Entry& l = entry(k.value.table(), "l");
    EXPECT_EQ(l.key_span, span_of(text, "l"));
    EXPECT_EQ(l.value.span(), span_of(text, "[1, {m = 2}]"));
    // The needle includes the bracket to find the right 1; adding one steps past the bracket to
    // the digit.
    const std::size_t one = span_of(text, "[1,").start + 1;
    EXPECT_EQ(l.value.array()[0].span(), (Span{one, one + 1}));
    EXPECT_EQ(l.value.array()[1].span(), span_of(text, "{m = 2}"));

    // An array of tables: its first header; each element: its own.
    const Span first = span_of(text, "[[arr]]");
    // Starting at the end of the first match is what makes this the second header, since both are
    // spelled alike.
    const Span second = span_of(text, "[[arr]]", first.end);
    const Entry& arr = entry(root, "arr");
    EXPECT_EQ(arr.key_span, (Span{first.start + 2, first.start + 5}));
    // The array and its first element share a span, because one header created both; later headers
    // leave the array's own span as it was.
    EXPECT_EQ(arr.value.span(), first);
    EXPECT_EQ(arr.value.array()[0].span(), first);
    EXPECT_EQ(arr.value.array()[1].span(), second);

    // A table named first inside [x.y] and defined later by [x] takes the later header.
    const Entry& x = entry(root, "x");
    // With its closing bracket the needle cannot match the earlier "[x.y]", so this is the later
    // header.
    EXPECT_EQ(x.value.span(), span_of(text, "[x]"));
    EXPECT_EQ(x.key_span, (Span{x.value.span().start + 1, x.value.span().start + 2}));

    const Span pqr = span_of(text, "p.q.r");
    const Entry& p = entry(x.value.table(), "p");
    EXPECT_EQ(p.value.span(), (Span{pqr.start, pqr.start + 1}));
    // The value's span runs from the start of the whole dotted key to the end of `q`, three bytes,
    // while the key's span is the `q` alone.
    EXPECT_EQ(entry(p.value.table(), "q").value.span(), (Span{pqr.start, pqr.start + 3}));
    EXPECT_EQ(entry(p.value.table(), "q").key_span, (Span{pqr.start + 2, pqr.start + 3}));
}

// The limit counts levels, whichever syntax opens them: brackets, braces, header parts and dotted
// keys are each taken to exactly 128 and then one further.
TEST(TomlParser, NestingLimit) {
    auto arrays = [](int depth) { return "a = " + repeat("[", depth) + repeat("]", depth); };
    // The innermost table is the empty one, so only depth - 1 wrappers are added: a depth of 3
    // gives "a = {b = {b = {}}}".
    auto inline_tables = [](int depth) { return "a = " + repeat("{b = ", depth - 1) + "{}" + repeat("}", depth - 1); };
    auto header = [](int parts) { return "[" + repeat("a", parts, ".") + "]"; };
    auto dotted = [](int parts, std::string_view value) { return repeat("a", parts, ".") + " = " + std::string(value); };

    // Each text reaches the limit without passing it. A key of 129 parts may hold a plain 1, since
    // only arrays and tables are limited, and 128 of those parts are tables. The [[...]] header
    // stops at 127 parts because its array stands at 127 and the element inside it at 128.
    for (const std::string& text : {arrays(128), inline_tables(128), header(128), dotted(128, "[]"),
                                    dotted(129, "1"), "[[" + repeat("a", 127, ".") + "]]",
                                    header(127) + "\nb = []" /* b at 128 */}) {
        auto doc = parse(text);
        EXPECT_TRUE(doc) << text.substr(0, 40) << ": " << testing::PrintToString(doc.error());
    }

    // The offsets add up the accepted part. After "a = ", 128 brackets put the refused one at 4 +
    // 128, and "{b = " takes five bytes a level. A header part takes two, letter and dot, after
    // one bracket. A dotted key of 129 parts is 257 bytes long, and three more for " = " lead to
    // its bracket at 260. The last two texts never close what they open: they must fail at level
    // 129, before the missing ends are noticed or the recursion grows with the input.
    const std::string msg = "nesting deeper than 128 levels";
    // The bracket or key part that goes one level too far.
    expect_errors({
        {arrays(129), msg, {4 + 128, 4 + 129}},
        {inline_tables(129), msg, {4 + 128 * 5, 4 + 128 * 5 + 1}},
        {header(129), msg, {1 + 128 * 2, 1 + 128 * 2 + 1}},
        {dotted(129, "[]"), msg, {129 * 2 - 1 + 3, 129 * 2 - 1 + 4}},
        {dotted(130, "1"), msg, {128 * 2, 128 * 2 + 1}},
        {"[[" + repeat("a", 128, ".") + "]]", msg, {2 + 127 * 2, 2 + 127 * 2 + 1}},
        {header(127) + "\nb = [[]]", msg, {header(127).size() + 6, header(127).size() + 7}},
        {"a = " + repeat("[", 100000), msg, {4 + 128, 4 + 129}},
        {"a = " + repeat("{b=", 100000), msg, {4 + 128 * 3, 4 + 128 * 3 + 1}},
    });
}

}  // namespace
}  // namespace quenlo::toml
