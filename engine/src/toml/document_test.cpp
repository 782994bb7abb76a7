// Number conversions and table look-up of the document model.
#include "toml/document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenlo::toml {
namespace {

// All 128 bits set, 2^128 - 1; rows with the overflow flag carry this magnitude too.
constexpr UInt128 kMaxMagnitude = ~UInt128(0);
constexpr UInt128 two_127 = UInt128(1) << 127;
constexpr Int128 i128_max = static_cast<Int128>(two_127 - 1);
// Reached from the maximum because 2^127 itself does not fit in Int128, so it could not be written
// as a plain negation.
constexpr Int128 i128_min = -i128_max - 1;

// Each row starts with the sign, the overflow flag and the magnitude. The rows stand on both sides
// of each type's limit, so a comparison that is off by one fails: 2^63 - 1 fits i64, 2^63 fits
// only when negative.
TEST(TomlDocument, IntegerConversionsTakeOnlyWhatFits) {
    struct Case {
        Integer integer;
        std::optional<std::int64_t> i64;
        std::optional<std::uint64_t> u64;
        std::optional<Int128> i128;
        std::optional<UInt128> u128;
        std::string decimal;
    };
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {{false, false, 0}, 0, 0u, 0, 0, "0"},
        // -0 is zero: every conversion takes it, and it shows no sign.
        {{true, false, 0}, 0, 0u, 0, 0, "0"},
        {{true, false, 5}, -5, {}, -5, {}, "-5"},
        {{false, false, UInt128(i64_max)}, i64_max, std::uint64_t(i64_max), i64_max, UInt128(i64_max), "9223372036854775807"},
        {{false, false, UInt128(i64_max) + 1}, {}, std::uint64_t(i64_max) + 1, Int128(i64_max) + 1, UInt128(i64_max) + 1,
         "9223372036854775808"},
        {{true, false, UInt128(i64_max) + 1}, i64_min, {}, i64_min, {}, "-9223372036854775808"},
        {{true, false, UInt128(i64_max) + 2}, {}, {}, Int128(i64_min) - 1, {}, "-9223372036854775809"},
        {{false, false, u64_max}, {}, u64_max, Int128(u64_max), UInt128(u64_max), "18446744073709551615"},
        {{false, false, UInt128(u64_max) + 1}, {}, {}, Int128(u64_max) + 1, UInt128(u64_max) + 1, "18446744073709551616"},
        {{false, false, two_127 - 1}, {}, {}, i128_max, two_127 - 1, "170141183460469231731687303715884105727"},
        {{false, false, two_127}, {}, {}, {}, two_127, "170141183460469231731687303715884105728"},
        {{true, false, two_127}, {}, {}, i128_min, {}, "-170141183460469231731687303715884105728"},
        {{true, false, two_127 + 1}, {}, {}, {}, {}, "-170141183460469231731687303715884105729"},
        {{false, false, kMaxMagnitude}, {}, {}, {}, kMaxMagnitude, "340282366920938463463374607431768211455"},
        // Past 128 bits nothing converts, and the text says which bound was passed.
        {{false, true, kMaxMagnitude}, {}, {}, {}, {}, "more than 340282366920938463463374607431768211455"},
        {{true, true, kMaxMagnitude}, {}, {}, {}, {}, "less than -340282366920938463463374607431768211455"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.decimal);
        EXPECT_EQ(c.integer.to_i64(), c.i64);
        EXPECT_EQ(c.integer.to_u64(), c.u64);
        // The 128-bit results are compared with == inside EXPECT_TRUE, so a mismatch reports only
        // false and the trace has to identify the row.
        EXPECT_TRUE(c.integer.to_i128() == c.i128);
        EXPECT_TRUE(c.integer.to_u128() == c.u128);
        EXPECT_EQ(c.integer.decimal(), c.decimal);
    }
}

TEST(TomlDocument, FloatToNearestDouble) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // About 4.9e-324. Half of it is about 2.5e-324, so in the rows below 3e-324 rounds up to this
    // value and 2e-324 rounds down to zero.
    constexpr double smallest = std::numeric_limits<double>::denorm_min();
    // Several rows fix the rounding. 9007199254740993 is 2^53 + 1, halfway between two doubles,
    // and goes to the even one, 2^53. 0.001e312 equals 1e309, so leading zeros in the digits do
    // not save it from being too large.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"3.14", 3.14},
        {"+1.5", 1.5},
        {"-0.5", -0.5},
        {"1E6", 1e6},
        {"6.02e+23", 6.02e23},
        {"1e-07", 1e-7},
        {"0.1", 0.1},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        // Rounds past the largest double: no value. The same far below zero: zero.
        {"1.7976931348623159e308", {}},
        {"1e400", {}},
        {"-1e400", {}},
        {"0.001e312", {}},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"3e-324", smallest},
        {"2e-324", 0.0},
        // More digits than a double holds still round to the nearest.
        {"0.30000000000000000000000000000000000000001", 0.3},
        {"9007199254740993", 9007199254740992.0},
        {"inf", inf},
        {"+inf", inf},
        {"-inf", -inf},
        // Not a float text at all.
        {"", {}},
        {"infinity", {}},
        {"0x1p3", {}},
        {"1.5x", {}},
    };
    for (const auto& [text, expected] : cases) {
        auto v = Float{text}.to_f64();
        EXPECT_EQ(v, expected) << text;
        // 0.0 == -0.0 holds, so the comparison above cannot see a lost sign; signbit tells
        // "1e-400" from "-1e-400".
        if (v && expected && *v == 0) {
            EXPECT_EQ(std::signbit(*v), std::signbit(*expected)) << text;
        }
    }
    // NaN is unequal even to itself, so these texts cannot stand in the table above and are
    // checked with isnan.
    for (const char* text : {"nan", "+nan", "-nan"}) {
        auto v = Float{text}.to_f64();
        // ASSERT, not EXPECT: the next lines dereference the optional, so the test has to stop
        // when it is empty.
        ASSERT_TRUE(v) << text;
        EXPECT_TRUE(std::isnan(*v)) << text;
        EXPECT_EQ(std::signbit(*v), text[0] == '-') << text;
    }
}

// The two tables hold the same key and value at different offsets, 0 to 1 against 10 to 11 for the
// key, and have to be equal.
TEST(TomlDocument, TablesCompareEntriesNotSpans) {
    Table a;
    a.entries().push_back(Entry{"k", {0, 1}, Value(true, {4, 8})});
    Table b;
    b.entries().push_back(Entry{"k", {10, 11}, Value(true, {14, 18})});
    EXPECT_EQ(a, b);
    // "l" sorts after "k", so appending it keeps the ascending order that find relies on.
    b.entries().push_back(Entry{"l", {}, Value(false, {})});
    EXPECT_NE(a, b);
    EXPECT_EQ(b.find("l")->boolean(), false);
    // "m" lies behind the last key, so the search ends at end(), which find has to notice before
    // it reads an entry.
    EXPECT_EQ(b.find("m"), nullptr);
    EXPECT_EQ(Table().find(""), nullptr);
}

}  // namespace
}  // namespace quenlo::toml
