/*
 * Checks the filter against a manual clock, so expiry is tested without waiting: first matching
 * and one-time use, then the size limit and how expired entries make room.
 */
#include "broker/bridge/echo_filter.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::bridge {
namespace {

using namespace std::chrono_literals;
using config::Duration;

TEST(EchoFilter, EachForwardedMessageIsTakenBackOnceWithinItsTime) {
    time::ManualClock clock;
    EchoFilter echoes(Duration::from_secs(60), 100, clock);
    echoes.expect("chat/a", "hi");
    echoes.expect("chat/a", "hi");
    EXPECT_FALSE(echoes.consume("chat/a", "other")) << "another payload is a message of its own";
    EXPECT_FALSE(echoes.consume("chat/b", "hi")) << "so is another topic";
    // "chat/" + "ahi" and "chat/a" + "hi" join to the same bytes; only the lengths in the digest
    // tell them apart.
    EXPECT_FALSE(echoes.consume("chat/", "ahi")) << "the boundary between topic and payload counts";
    EXPECT_TRUE(echoes.consume("chat/a", "hi"));
    EXPECT_TRUE(echoes.consume("chat/a", "hi"));
    EXPECT_FALSE(echoes.consume("chat/a", "hi")) << "two forwarded, two echoes: a third is the remote's own";
    EXPECT_EQ(echoes.size(), 0u);

    echoes.expect("chat/a", "late");
    // Exactly the time-to-live, which already counts as expired.
    clock.advance(60s);
    EXPECT_FALSE(echoes.consume("chat/a", "late")) << "expected no longer than the time-to-live";
    EXPECT_EQ(echoes.size(), 0u);
}

TEST(EchoFilter, HoldsNoMoreThanItsSizeUntilExpectationsExpire) {
    time::ManualClock clock;
    EchoFilter echoes(Duration::from_secs(10), 2, clock);
    echoes.expect("t", "1");
    echoes.expect("t", "2");
    echoes.expect("t", "3");
    EXPECT_EQ(echoes.size(), 2u);
    EXPECT_FALSE(echoes.consume("t", "3")) << "not recorded while full";
    clock.advance(10s);
    // The cleaning tried for "3" was 10 seconds ago, beyond the minimum spacing, so this call may
    // clean again and drops "1" and "2".
    echoes.expect("t", "4");
    EXPECT_EQ(echoes.size(), 1u) << "the expired two made room";
    EXPECT_TRUE(echoes.consume("t", "4"));
}

}  // namespace
}  // namespace quenlo::broker::bridge
