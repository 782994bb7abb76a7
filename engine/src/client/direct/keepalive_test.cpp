#include "client/direct/keepalive.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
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

// A PINGREQ that meets a connection the peer or this side has ended is no
// keep-alive failure of its own; any other failed write is.
TEST(Keepalive, APingThatMeetsTheEndOfTheConnectionIsNoFailureOfItsOwn) {
    struct Case {
        MqttError error;
        bool ended;
    };
    const Case cases[] = {
        {MqttError::io("Connection reset by peer", IoCause::Reset), true},
        {MqttError::io("End of file", IoCause::EndOfStream), true},
        {MqttError::io("Cannot send after transport endpoint shutdown", IoCause::StreamClosed), true},
        {MqttError(ErrorKind::ClientClosed), true},
        {MqttError(ErrorKind::ConnectionClosedByPeer), true},
        {MqttError(ErrorKind::NotConnected), true},  // the reader closed it first
        {MqttError::io("Network is unreachable"), false},
        {MqttError::io("No buffer space available"), false},
        {MqttError(ErrorKind::Timeout), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ping_met_the_end(c.error), c.ended) << c.error.to_string();
}

// A busy writer is tried without waiting, `lock_retry_delay_ms` apart, with a
// warning every 20 tries, before the PINGREQ queues for it.
TEST(Keepalive, PingreqTriesTheWriterBeforeQueueing) {
    struct Case {
        const char* name;
        std::uint32_t busy_tries;  // the writer is busy for this many tries
        std::uint32_t lock_attempts;
        std::vector<std::string> warned_at;  // the WARN lines' attempts
        bool queued;                         // the ERROR, then the waiting write
    };
    const Case cases[] = {
        {"free at once", 0, 100, {}, false},
        {"free at try 20", 20, 100, {}, false},
        {"free after 25 tries", 25, 100, {"20"}, false},
        {"busy throughout", 1000, 100, {"20", "40", "60", "80"}, true},
        {"no tries", 1000, 0, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture(log::Level::Warn);
        std::uint32_t tries = 0, waits = 0;
        std::vector<std::chrono::milliseconds> pauses;
        KeepaliveConfig config;
        config.lock_attempts = c.lock_attempts;
        config.lock_retry_delay_ms = 7;
        const PingWriter writer{
            [&]() -> boost::asio::awaitable<std::optional<Result<void>>> {
                if (tries++ < c.busy_tries) co_return std::nullopt;
                co_return Result<void>{};
            },
            [&]() -> boost::asio::awaitable<Result<void>> {
                ++waits;
                co_return Result<void>{};
            },
            [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                pauses.push_back(d);
                co_return;
            },
        };
        runtime::Runtime rt(1);
        EXPECT_TRUE(rt.block_on(write_pingreq(config, writer)));
        EXPECT_EQ(waits, c.queued ? 1u : 0u);
        EXPECT_EQ(pauses.size(), c.queued ? c.lock_attempts : c.busy_tries);
        if (!pauses.empty()) {
            EXPECT_EQ(pauses.front(), 7ms);
        }
        std::vector<std::string> warned_at;
        bool error = false;
        for (const auto& e : capture.events()) {
            EXPECT_EQ(e.target, "quenlo::client::direct::keepalive");
            if (e.message == "PINGREQ waiting for writer lock - possible contention") {
                warned_at.push_back(e.fields.at(0).value);
                EXPECT_EQ(e.fields.at(1).value, std::to_string(c.lock_attempts));
            } else {
                EXPECT_EQ(e.message, "Failed to acquire writer lock for PINGREQ, falling back to blocking");
                error = true;
            }
        }
        EXPECT_EQ(warned_at, c.warned_at);
        EXPECT_EQ(error, c.queued);
    }
}

}  // namespace
}  // namespace quenlo::client::direct
