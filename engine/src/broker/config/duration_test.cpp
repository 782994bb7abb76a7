/*
 * Checks the duration text form through three tables: accepted texts with their values, refused
 * texts with the error kind, and values with their one written text, which is read back as well. A
 * last test covers carrying, ordering and the conversion to chrono. The table loops attach the
 * text to most failure messages, because the assertion's position alone does not tell which row
 * failed.
 */
#include "broker/config/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quenlo::broker::config {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(DurationText, Reads) {
    struct Case {
        const char* text;
        Duration expected;
    };
    // The last row reads 2^64-1 microseconds: 18446744073709 whole seconds with 551615 us left
    // over, or 551615000 ns. In the row with 19 fraction digits, 1234567890000000000 * 1e9 / 10^19
    // is exactly 123456789 ns.
    const Case cases[] = {
        {"0", Duration{}},
        {"0s", Duration{}},
        {"90s", Duration::from_secs(90)},
        {"1h 30m", Duration::from_secs(5400)},
        {"1h30m", Duration::from_secs(5400)},
        {"1.5h", Duration::from_secs(5400)},
        {"  1h\t30m  ", Duration::from_secs(5400)},
        {"1 h", Duration::from_secs(3600)},
        {"1 0s", Duration::from_secs(10)},            // blanks inside a number are ignored
        {"1m1m", Duration::from_secs(120)},           // a unit may repeat
        {"1\xC2\xA0s", Duration::from_secs(1)},       // no-break space is white space
        {"5ns", Duration(0, 5)},
        {"3nsec 2nanos", Duration(0, 5)},
        {"7us", Duration(0, 7000)},
        {"7\xC2\xB5s", Duration(0, 7000)},            // micro sign
        {"1usec", Duration(0, 1000)},
        {"250ms", Duration::from_millis(250)},
        {"1msec 1millis", Duration::from_millis(2)},
        {"1sec 1secs 1second 2seconds", Duration::from_secs(5)},
        {"1min 1mins 1minute 2minutes", Duration::from_secs(300)},
        {"1hr 1hrs 1hour 2hours", Duration::from_secs(5 * 3600)},
        {"1d 1day 2days", Duration::from_secs(4 * 86400)},
        {"1w 1wk 1wks 1week 1weeks", Duration::from_secs(5 * 604800)},
        {"1M", Duration::from_secs(2630016)},
        {"1month 1months", Duration::from_secs(2 * 2630016)},
        {"1y 1yr 1yrs 1year 1years", Duration::from_secs(5 * 31557600)},
        {"1.5s", Duration(1, 500'000'000)},
        {"0.000000001s", Duration(0, 1)},
        {"1.25m", Duration::from_secs(75)},
        {"0.5us", Duration(0, 500)},
        {"2.5d", Duration::from_secs(216000)},
        {"0.1234567890000000000s", Duration(0, 123456789)},  // 19 fraction digits
        {"18446744073709551615s", Duration::from_secs(kU64Max)},
        {"18446744073709551615s 999999999ns", Duration(kU64Max, 999'999'999)},
        {"18446744073709551615us", Duration(18446744073709ull, 551'615'000)},
    };
    for (const auto& c : cases) {
        auto d = parse_duration(c.text);
        // ASSERT ends the test here, since dereferencing an expected without a value is undefined.
        // The streamed d.error() is evaluated on failure alone, when there is an error to read.
        ASSERT_TRUE(d.has_value()) << '"' << c.text << "\": " << d.error().to_string();
        EXPECT_EQ(*d, c.expected) << c.text;
    }
}

TEST(DurationText, Refuses) {
    using K = DurationErrorKind;
    struct Case {
        const char* text;
        DurationErrorKind kind;
    };
    // Some kinds follow from where reading stops. "1e3s" ends its number at the e and looks up a
    // unit "e"; "1h m" has a letter where a second number must start; "1.0ns" is refused although
    // its fraction is zero, as nanoseconds take none; "584542046091y" is one year more than fits
    // in 2^64-1 seconds.
    const Case cases[] = {
        {"", K::Empty},
        {"   ", K::Empty},
        {"5", K::UnitMissing},
        {"00", K::UnitMissing},
        {"30", K::UnitMissing},
        {"5 H", K::UnknownUnit},
        {"1sek", K::UnknownUnit},
        {"1S", K::UnknownUnit},
        {"0x", K::UnknownUnit},
        {"1\xCE\xBCs", K::InvalidCharacter},  // Greek mu is not the micro sign
        {"-5s", K::NumberExpected},
        {"+5s", K::NumberExpected},
        {".5s", K::NumberExpected},
        {"h", K::NumberExpected},
        {"1h m", K::NumberExpected},
        {"1h,30m", K::InvalidCharacter},
        {"1e3s", K::UnknownUnit},
        {"1.s", K::BadFraction},
        {"1..5s", K::InvalidCharacter},
        {"0.12345678901234567890s", K::BadFraction},  // 20 fraction digits
        {"1.5ns", K::InexactFraction},
        {"1.0ns", K::InexactFraction},
        {"0.0000000001s", K::InexactFraction},
        {"0.0001h", K::InexactFraction},
        {"18446744073709551616s", K::NumberOverflow},
        {"18446744073709551615s 1s", K::TotalOverflow},
        {"18446744073709551615s 999999999ns 1ns", K::TotalOverflow},
        {"584542046091y", K::TotalOverflow},
    };
    for (const auto& c : cases) {
        auto d = parse_duration(c.text);
        ASSERT_FALSE(d.has_value()) << '"' << c.text << "\" read as " << format_duration(*d);
        // The offset shows up in the message but is not compared, so a change to it would pass
        // here.
        EXPECT_EQ(d.error().kind, c.kind) << c.text << ": " << d.error().to_string();
    }
}

TEST(DurationText, WritesLargestPartsFirstAndReadsBack) {
    struct Case {
        Duration value;
        const char* text;
    };
    // In the last row the whole years leave 19767615 s: 7 months take 18410112, 15 days take
    // 1296000, and the remaining 61503 s are 17h 5m 3s.
    const Case cases[] = {
        {Duration{}, "0s"},
        {Duration::from_secs(1), "1s"},
        {Duration::from_secs(5), "5s"},
        {Duration::from_secs(60), "1m"},
        {Duration::from_secs(90), "1m 30s"},
        {Duration::from_secs(300), "5m"},
        {Duration::from_secs(3600), "1h"},
        {Duration::from_secs(3661), "1h 1m 1s"},
        {Duration::from_secs(86400), "1day"},
        {Duration::from_secs(2 * 86400), "2days"},
        {Duration::from_secs(2630016), "1month"},
        {Duration::from_secs(3 * 2630016 + 86400), "3months 1day"},
        {Duration::from_secs(31557600), "1year"},
        {Duration::from_secs(2 * 31557600 + 1), "2years 1s"},
        {Duration(1, 500'000'000), "1s 500ms"},
        {Duration(0, 1'001'001), "1ms 1us 1ns"},
        {Duration(0, 999), "999ns"},
        {Duration(kU64Max, 999'999'999),
         "584542046090years 7months 15days 17h 5m 3s 999ms 999us 999ns"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration(c.value), c.text);
        // Reads the expected text rather than the output, so a writing failure above does not
        // disturb this check.
        auto back = parse_duration(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(*back, c.value) << c.text;
    }
}

TEST(DurationValue, NanosCarryAndChronoSaturates) {
    // 2500000000 ns carry 2 s and leave 500000000; the count still fits the 32-bit parameter.
    EXPECT_EQ(Duration(1, 2'500'000'000u), Duration(3, 500'000'000));
    EXPECT_EQ(Duration::from_millis(1500), Duration(1, 500'000'000));
    // Seconds are compared before nanoseconds, so the larger nanosecond count does not decide.
    EXPECT_LT(Duration(1, 999'999'999), Duration::from_secs(2));
    EXPECT_EQ(Duration(2, 5).to_chrono(), std::chrono::nanoseconds(2'000'000'005));
    EXPECT_EQ(Duration::from_secs(kU64Max).to_chrono(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace quenlo::broker::config
