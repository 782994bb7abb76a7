/*
 * Feeds each result of next_backoff_delay into the next call and checks the whole run of waits
 * this gives.
 */
#include "client/backoff.hpp"

#include <gtest/gtest.h>

namespace quenlo::client {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DelaysBeforeEachAttempt) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds initial;
        std::uint32_t tenths;
        std::chrono::nanoseconds max;
        // The first entry is the initial delay itself, before any call.
        std::vector<std::chrono::nanoseconds> waits;  // before attempts 1, 2, ...
    };
    const Case cases[] = {
        {"defaults double up to the maximum", 1s, 20, 60s, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
        {"x1.0 stays", 1s, 10, 60s, {1s, 1s, 1s}},
        {"x0.5 halves", 1s, 5, 60s, {1s, 500ms, 250ms}},
        {"x2.5 in tenths", 100ms, 25, 1s, {100ms, 250ms, 625ms, 1s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delay = c.initial;
        for (auto expected : c.waits) {
            // Allows a microsecond of difference, as the function computes in doubles.
            EXPECT_NEAR(std::chrono::duration<double>(delay).count(), std::chrono::duration<double>(expected).count(), 1e-6);
            delay = next_backoff_delay(delay, c.tenths, c.max);
        }
    }
}

}  // namespace
}  // namespace quenlo::client
