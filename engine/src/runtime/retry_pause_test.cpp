/*
 * Drives the pause through runs of failures and compares each sequence in milliseconds: the
 * default limits, a custom pair and an inverted pair.
 */
#include "runtime/retry_pause.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenlo::runtime {
namespace {

using std::chrono::milliseconds;

std::vector<long> pauses(RetryPause& pause, int n) {
    std::vector<long> out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<long>(pause.next().count()));
    return out;
}

TEST(RetryPause, DoublesUpToTheLongestAndStartsOverAfterASuccess) {
    RetryPause pause;
    EXPECT_EQ(pauses(pause, 6), (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
    pause.reset();
    EXPECT_EQ(pauses(pause, 2), (std::vector<long>{100, 200}));

    // 30 doubles to 60, and the next doubling would give 120, so the longest of 100 is returned
    // from then on.
    RetryPause odd(milliseconds{30}, milliseconds{100});
    EXPECT_EQ(pauses(odd, 4), (std::vector<long>{30, 60, 100, 100}));
    // A longest pause below the first one never shortens the first.
    RetryPause inverted(milliseconds{50}, milliseconds{10});
    EXPECT_EQ(pauses(inverted, 2), (std::vector<long>{50, 50}));
}

}  // namespace
}  // namespace quenlo::runtime
