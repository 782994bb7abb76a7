#include "client/direct/keepalive.hpp"

#include <gtest/gtest.h>

#include "time/clock.hpp"

namespace quenlo::client::direct {
namespace {

using namespace std::chrono_literals;

TEST(Keepalive, IntervalsFollowThePercentagesAndNeverSpin) {
    struct Case {
        std::chrono::seconds keep_alive;
        KeepaliveConfig config;
        std::chrono::milliseconds ping, timeout;
    };
    KeepaliveConfig zero;
    zero.ping_percentage = 0;
    zero.timeout_percentage = 0;
    KeepaliveConfig half;
    half.ping_percentage = 50;
    half.timeout_percentage = 200;
    const Case cases[] = {
        {60s, {}, 45s, 90s},
        {1s, {}, 750ms, 1500ms},
        {60s, half, 30s, 120s},
        {60s, zero, 45s, 90s},  // zero percentages fall back to the defaults
    };
    for (const auto& c : cases) {
        const auto got = keepalive_intervals(c.keep_alive, c.config);
        EXPECT_EQ(got.ping, c.ping) << c.keep_alive.count();
        EXPECT_EQ(got.timeout, c.timeout) << c.keep_alive.count();
    }
}

// A PINGREQ goes out at the first tick; a connection whose PINGRESP is late by
// more than the time-out is dead, one that answered is pinged again.
TEST(Keepalive, TicksPingWaitAndGiveUpOnTime) {
    time::ManualClock clock;
    const auto timeout = 1500ms;
    PingState ping;
    EXPECT_EQ(keepalive_action(ping, clock.mono(), timeout), KeepaliveAction::SendPing);
    ping.last_pingreq_sent = clock.mono();

    clock.advance(750ms);
    EXPECT_EQ(keepalive_action(ping, clock.mono(), timeout), KeepaliveAction::Wait);
    clock.advance(750ms);  // exactly the time-out: still waiting
    EXPECT_EQ(keepalive_action(ping, clock.mono(), timeout), KeepaliveAction::Wait);
    clock.advance(1ms);
    EXPECT_EQ(keepalive_action(ping, clock.mono(), timeout), KeepaliveAction::Dead);

    ping.last_pingresp_received = clock.mono();  // the answer came after all
    clock.advance(750ms);
    EXPECT_EQ(keepalive_action(ping, clock.mono(), timeout), KeepaliveAction::SendPing);
}

}  // namespace
}  // namespace quenlo::client::direct
