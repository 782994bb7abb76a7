/*
 * Pins the exact text of read errors, from number layout and the naming of found values to the
 * message templates and the position suffix. Two of the tests run tables of input and expected
 * text through one loop, so a new case is one more row. The strings are compared whole, so a
 * change of a single space or quote in the wording fails here.
 */
#include "json/read_error.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quenlo::json {
namespace {

TEST(JsonReadError, DisplayWithAndWithoutPosition) {
    EXPECT_EQ((JsonReadError{"missing field `a`", 0, 0}).to_string(), "missing field `a`");
    EXPECT_EQ((JsonReadError{"EOF while parsing a value", 1, 0}).to_string(),
              "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ((JsonReadError{"trailing characters", 12, 34}).to_string(), "trailing characters at line 12 column 34");
}

TEST(JsonFormatF64, ShortestFormThatReadsBack) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows sit on both sides of each layout switch. 1e15 has 16 digits before the point and is
    // still written out, while 1e16 has 17 and takes an exponent. 0.00001 keeps its leading zeros,
    // while 0.000001 becomes 1e-6. One-digit and longer digit strings both appear with an
    // exponent, since the one-digit form has no point.
    const Case cases[] = {
        {1.5, "1.5"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {2.0, "2.0"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e300, "1e300"},
        {-2.5e-7, "-2.5e-7"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.25e-6, "1.25e-6"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {-1234.5678, "-1234.5678"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_f64(c.value), c.text) << c.text;
        // Whatever the layout, the text must read back as the same double.
        double back = 0;
        std::string text = format_f64(c.value);
        std::from_chars(text.data(), text.data() + text.size(), back);
        // Zero and negative zero compare equal here, so the sign of -0.0 is checked only by the
        // text comparison above.
        EXPECT_EQ(back, c.value) << c.text;
    }
}

TEST(JsonFound, NamesTheValueFound) {
    struct Case {
        Found found;
        const char* text;
    };
    // The integer rows take the ends of the 64-bit ranges, which need separate unsigned and signed
    // fields. The explicit lengths 3 and 4 fix the byte count, which keeps the NUL in the string.
    // In the last string row, the bytes c2 85 are the control character U+0085 and come out
    // escaped, while the Cyrillic letter after the space stays as it is.
    const Case cases[] = {
        {Found::null(), "null"},
        {Found::boolean_value(true), "boolean `true`"},
        {Found::boolean_value(false), "boolean `false`"},
        {Found::unsigned_integer(18446744073709551615ULL), "integer `18446744073709551615`"},
        {Found::signed_integer(std::numeric_limits<std::int64_t>::min()), "integer `-9223372036854775808`"},
        {Found::floating(1.0), "floating point `1.0`"},
        {Found::text("5"), "string \"5\""},
        {Found::text("a\"b\\c\nd\te\rf"), R"(string "a\"b\\c\nd\te\rf")"},
        {Found::text(std::string("\x01\x1f\x7f", 3)), R"(string "\u{1}\u{1f}\u{7f}")"},
        {Found::text(std::string("nul\0", 4)), R"(string "nul\0")"},
        {Found::text("\xc2\x85 \xd0\xb4"), "string \"\\u{85} \xd0\xb4\""},
        {Found::sequence(), "sequence"},
        {Found::map(), "map"},
        {Found::unit_variant(), "unit variant"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.found.to_string(), c.text);
}

TEST(JsonMessages, Templates) {
    const std::string_view one[] = {"File"};
    const std::string_view two[] = {"File", "Memory"};
    const std::string_view three[] = {"control_only", "per_topic", "per_publish"};
    EXPECT_EQ(msg::unknown_variant("x", one), "unknown variant `x`, expected `File`");
    // The name is echoed exactly as given, so a variant that differs only in case is reported
    // beside the right spelling.
    EXPECT_EQ(msg::unknown_variant("memory", two), "unknown variant `memory`, expected `File` or `Memory`");
    EXPECT_EQ(msg::unknown_variant("PER_TOPIC", three),
              "unknown variant `PER_TOPIC`, expected one of `control_only`, `per_topic`, `per_publish`");
    // 70000 is above 65535, the largest u16, so the type is right and only the value is refused.
    EXPECT_EQ(msg::invalid_value(Found::unsigned_integer(70000), "u16"), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(msg::invalid_length(0, "struct X with 1 element"), "invalid length 0, expected struct X with 1 element");
    EXPECT_EQ(msg::missing_field("backends"), "missing field `backends`");
    EXPECT_EQ(msg::duplicate_field("enabled"), "duplicate field `enabled`");
}

}  // namespace
}  // namespace quenlo::json
