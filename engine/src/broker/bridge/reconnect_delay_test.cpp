/*
 * Checks the reconnect timing helpers with tables of exact inputs and results: the delay per
 * attempt, the jitter around it and its text form. Jitter is tested mostly through the overload
 * taking a fixed draw, so results are exact; the drawing overload can only be checked for its
 * range.
 */
#include "broker/bridge/reconnect_delay.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quenlo::broker::bridge {
namespace {

using namespace std::chrono_literals;
using config::Duration;

// Attempt 1 reads first_retry_delay, which the loop leaves at its default, so only the first row
// covers it.
TEST(ReconnectDelay, CycleDelaysGrowToTheMaximum) {
    struct Case {
        const char* name;
        double multiplier;
        Duration initial, max;
        std::vector<std::pair<std::uint32_t, std::chrono::nanoseconds>> delays;  // attempt -> delay
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The cap shows at attempt 8, where 5s * 2^6 = 320s becomes 300s. Attempts 32 and 33 both use
    // exponent 30, about 134.8ms. The strange multipliers are tried at attempt 3 because attempt 2
    // has exponent 0, which hides the multiplier.
    const Case cases[] = {
        {"defaults", 2.0, Duration::from_secs(5), Duration::from_secs(300),
         {{1, 1s}, {2, 5s}, {3, 10s}, {4, 20s}, {5, 40s}, {6, 80s}, {7, 160s}, {8, 300s}, {40, 300s}}},
        {"exponent stops at 30", 1.01, Duration::from_millis(100), Duration::from_secs(3600),
         {{32, std::chrono::nanoseconds(std::llround(0.1 * std::pow(1.01, 30) * 1e9))},
          {33, std::chrono::nanoseconds(std::llround(0.1 * std::pow(1.01, 30) * 1e9))}}},
        {"below one keeps shrinking", 0.5, Duration::from_secs(8), Duration::from_secs(300),
         {{2, 8s}, {3, 4s}, {4, 2s}}},
        {"an infinite product is the maximum", inf, Duration::from_secs(5), Duration::from_secs(300), {{3, 300s}}},
        {"not a number is the maximum", std::nan(""), Duration::from_secs(5), Duration::from_secs(300), {{3, 300s}}},
        {"a negative product is the maximum", -2.0, Duration::from_secs(5), Duration::from_secs(300), {{3, 300s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::BridgeConfig config;
        config.backoff_multiplier = c.multiplier;
        config.initial_reconnect_delay = c.initial;
        config.max_reconnect_delay = c.max;
        for (const auto& [attempt, expected] : c.delays) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(cycle_delay(config, attempt), expected);
        }
    }
}

TEST(ReconnectDelay, JitterStaysWithinAQuarterAndAboveATenthOfASecond) {
    struct Case {
        std::chrono::nanoseconds delay;
        bool enabled;
        double unit;
        std::chrono::nanoseconds expected;
    };
    // A draw of 0.75 scales by 0.75 + 0.5 * 0.75 = 1.125, so 10s becomes 11.25s. The 100ms floor
    // belongs to jitter alone: 50ms stays 50ms when it is off.
    const Case cases[] = {
        {10s, false, 0.0, 10s},         {10s, true, 0.0, 7500ms},  {10s, true, 0.5, 10s},
        {10s, true, 0.75, 11250ms},     {100ms, true, 0.0, 100ms},  // the floor
        {50ms, false, 0.0, 50ms},       {0ns, true, 0.9, 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(delay_text(c.delay));
        EXPECT_EQ(apply_jitter(c.delay, c.enabled, c.unit), c.expected);
    }
    for (int i = 0; i < 200; ++i) {
        const auto d = apply_jitter(4s, true);
        EXPECT_GE(d, 3s);
        EXPECT_LT(d, 5s);
    }
}

TEST(ReconnectDelay, DelayText) {
    struct Case {
        std::chrono::nanoseconds delay;
        const char* text;
    };
    // One nanosecond over a second needs all nine decimals, while trailing zeros are dropped
    // elsewhere. Zero falls in the millisecond branch.
    const Case cases[] = {{1500ms, "1.5s"}, {5s, "5s"},      {250ms, "250ms"}, {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
                          {0ns, "0ms"},     {1500us, "1.5ms"}, {300s, "300s"}};
    for (const auto& c : cases) EXPECT_EQ(delay_text(c.delay), c.text);
}

}  // namespace
}  // namespace quenlo::broker::bridge
