/*
 * Exercises admission, registration, message windows and the text form of the limits against a
 * clock that moves when a test advances it, so window edges can be hit to the nanosecond. Most
 * monitor tests start from small limits and change the one under test, then check the return value
 * together with the counters or the captured log lines. Admission and registration are called
 * separately, which lets a test fill the counts without using up the admission window.
 */
#include "broker/resource_monitor/resource_monitor.hpp"

#include "broker/resource_monitor/log_target.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::resource_monitor {
namespace {

using namespace std::chrono_literals;
using config::SocketAddress;

SocketAddress v4(std::uint8_t last, std::uint16_t port = 40000) { return SocketAddress::v4({10, 0, 0, last}, port); }

// Limits with every check in force, small enough to reach in a test.
ResourceLimits small_limits() {
    ResourceLimits l;
    l.max_connections = 100;
    l.max_connections_per_ip = 100;
    l.max_connection_rate = 100;
    // Must stay at or below kPerClientChecksOffAbove, or check_message would pass everything
    // before looking at a window.
    l.max_message_rate_per_client = 3;
    l.max_bandwidth_per_client = 100;
    l.rate_limit_window = 1s;
    return l;
}

struct MonitorFixture : ::testing::Test {
    time::ManualClock clock;
    log::Capture logs;
};

TEST_F(MonitorFixture, AdmissionRefusesAtEachLimitAndNamesIt) {
    struct Case {
        const char* name;
        ResourceLimits limits;
        int registered_from_same_ip;
        int registered_elsewhere;
        int admitted_before;  // admissions already in the window
        bool admitted;
        const char* warning;
    };
    // Changes one limit and leaves the others at their small defaults, which no case reaches, so a
    // refusal can come from the changed limit alone.
    auto with = [](auto change) {
        ResourceLimits l = small_limits();
        change(l);
        return l;
    };
    // In the per-address case seven connections are registered, well under the global 100, but two
    // share the peer's address and meet its limit of 2. The next case has one there and five
    // elsewhere, so it is admitted.
    const Case cases[] = {
        {"below every limit", small_limits(), 1, 1, 1, true, nullptr},
        {"global count equal to limit", with([](auto& l) { l.max_connections = 2; }), 1, 1, 0, false,
         "Connection rejected: global limit reached (2/2)"},
        {"address count equal to limit", with([](auto& l) { l.max_connections_per_ip = 2; }), 2, 5, 0, false,
         "Connection rejected: per-IP limit reached for 10.0.0.1 (2/2)"},
        {"other addresses do not count", with([](auto& l) { l.max_connections_per_ip = 2; }), 1, 5, 0, true, nullptr},
        {"admission window full", with([](auto& l) { l.max_connection_rate = 3; }), 0, 0, 3, false,
         "Connection rejected: rate limit exceeded (3 conn/1s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a warning from an earlier case could satisfy the check for this one.
        logs.clear();
        ResourceMonitor m(c.limits, clock);
        // The ports differ, yet these must add up under one address.
        for (int i = 0; i < c.registered_from_same_ip; ++i) m.register_connection("same", v4(1, 1000 + i));
        for (int i = 0; i < c.registered_elsewhere; ++i) m.register_connection("other", v4(2));
        for (int i = 0; i < c.admitted_before; ++i) ASSERT_TRUE(m.check_connection(v4(3)));
        const std::size_t window_before = m.admissions_in_window();

        // The port matches none of those registered, so the per-address refusal also shows that
        // ports are ignored.
        EXPECT_EQ(m.check_connection(v4(1, 5555)), c.admitted);
        if (c.admitted) {
            EXPECT_EQ(m.admissions_in_window(), window_before + 1);
        } else {
            EXPECT_EQ(m.admissions_in_window(), window_before) << "a refusal appends nothing";
            EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, c.warning));
        }
    }
}

// With a limit of 2, admissions at 0 and 500 ms fill the window. At 1 s the first has age exactly
// 1 s and still counts; one nanosecond later it is dropped and a newcomer fits. That newcomer and
// the 500 ms entry fill the window again.
TEST_F(MonitorFixture, AdmissionWindowSlidesAndKeepsAnEntryExactlyOneWindowOld) {
    auto limits = small_limits();
    limits.max_connection_rate = 2;
    ResourceMonitor m(limits, clock);
    EXPECT_TRUE(m.check_connection(v4(1)));
    clock.advance(500ms);
    EXPECT_TRUE(m.check_connection(v4(2)));
    EXPECT_FALSE(m.check_connection(v4(3)));
    clock.advance(500ms);  // the first admission is now exactly one window old
    EXPECT_FALSE(m.check_connection(v4(3)));
    clock.advance(1ns);
    EXPECT_TRUE(m.check_connection(v4(3)));
    EXPECT_FALSE(m.check_connection(v4(4)));
}

TEST_F(MonitorFixture, RegistrationCountsFollowConnectionsAndNeverWrap) {
    auto limits = small_limits();
    limits.max_connections = 2;
    ResourceMonitor m(limits, clock);
    const auto a = m.register_connection("a", v4(1, 1));
    const auto b = m.register_connection("b", v4(1, 2));
    EXPECT_EQ(m.active_connections(), 2u);
    EXPECT_EQ(m.connections_from(v4(1, 9)), 2u) << "the port plays no part";
    // Two registered connections meet the global limit of 2, so even an address with none of its
    // own is refused.
    EXPECT_FALSE(m.check_connection(v4(7)));

    m.unregister_connection(a, "a", v4(1, 1));
    EXPECT_TRUE(m.check_connection(v4(7)));
    EXPECT_EQ(m.connections_from(v4(1)), 1u);

    m.unregister_connection(a, "a", v4(1, 1));  // twice: changes nothing
    EXPECT_EQ(m.active_connections(), 1u);
    EXPECT_EQ(m.connections_from(v4(1)), 1u);

    m.unregister_connection(b, "b", v4(1, 2));
    m.unregister_connection(b, "b", v4(1, 2));
    // An id that was never handed out, used when both counts are already zero, where a plain
    // decrement would wrap.
    m.unregister_connection(12345, "ghost", v4(1, 3));
    EXPECT_EQ(m.active_connections(), 0u);
    EXPECT_EQ(m.tracked_addresses(), 0u) << "the last connection of an address removes its entry";
    EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "Connection registered: b from 10.0.0.1 (total: 2)"));
    EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "Connection unregistered: b from 10.0.0.1 (total: 0)"));
}

// Three connections stay registered under a new limit of 1, so the count can exceed the limit. The
// admission test therefore compares with "at least", not "equal".
TEST_F(MonitorFixture, LoweringTheLimitClosesNothingButRefusesNewcomers) {
    ResourceMonitor m(small_limits(), clock);
    for (int i = 0; i < 3; ++i) m.register_connection("c", v4(static_cast<std::uint8_t>(i)));
    auto lower = small_limits();
    lower.max_connections = 1;
    m.update_limits(lower);
    EXPECT_EQ(m.limits(), lower);
    EXPECT_EQ(m.active_connections(), 3u);
    EXPECT_FALSE(m.check_connection(v4(9)));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "Connection rejected: global limit reached (3/1)"));
}

// Id 999 was never registered, yet its messages are counted: with the checks off, the totals are
// raised before any lookup. The sum, 50 times 1'000'000'000, does not fit in 32 bits.
TEST_F(MonitorFixture, BrokerLimitsPassEveryMessageAndCountTotals) {
    ResourceMonitor m(ResourceLimits::for_broker(10), clock);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(m.check_message(999, "any", 1'000'000'000));
    EXPECT_EQ(m.total_messages(), 50u);
    EXPECT_EQ(m.total_bytes(), 50'000'000'000u);
}

TEST_F(MonitorFixture, MessageWindowRefusesOverRateOrBandwidthAndRestarts) {
    // Each step: advance the clock, then check one message of `len` bytes.
    struct Step {
        std::chrono::nanoseconds advance;
        std::uint64_t len;
        bool passes;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* warning;
    };
    // First case: after three messages, a step of 1 s leaves the window exactly one window old and
    // still full; 1 ns more restarts it. Second case: 60 bytes are used, so 41 is refused (60 >
    // 100 - 41) and 40 passes (60 is not above 60). An empty payload then passes at 100 bytes, as
    // the third message.
    const Case cases[] = {
        {"fourth message in the window is refused",
         {{0s, 1, true}, {0s, 1, true}, {0s, 1, true}, {0s, 1, false}, {1s, 1, false}, {1ns, 1, true}},
         "Message rejected for dev: rate limit exceeded (3 msg/1s)"},
        {"bandwidth exactly at the limit passes, one byte over does not",
         {{0s, 60, true}, {0s, 41, false}, {0s, 40, true}, {0s, 0, true}, {2s, 100, true}, {0s, 1, false}},
         "Message rejected for dev: bandwidth limit exceeded (60 bytes/1s)"},
        {"a payload larger than the limit on its own is refused",
         {{0s, ~std::uint64_t{0}, false}, {0s, 100, true}},
         "Message rejected for dev: bandwidth limit exceeded (0 bytes/1s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // A fresh monitor per case resets counts and totals, while the clock runs on; registration
        // below starts the window at the current time.
        ResourceMonitor m(small_limits(), clock);
        const auto id = m.register_connection("dev", v4(1));
        std::uint64_t passed_msgs = 0, passed_bytes = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            clock.advance(c.steps[i].advance);
            EXPECT_EQ(m.check_message(id, "dev", c.steps[i].len), c.steps[i].passes);
            if (c.steps[i].passes) {
                ++passed_msgs;
                passed_bytes += c.steps[i].len;
            }
        }
        // Totals are compared with the steps that passed, so a refusal that still added to them
        // would show up here.
        EXPECT_EQ(m.total_messages(), passed_msgs) << "refused messages are not counted";
        EXPECT_EQ(m.total_bytes(), passed_bytes);
        EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, c.warning));
    }
}

// Both registrations use the name "dev" but have separate ids. Removing the old one must leave the
// new usage entry in place: if it were gone, the fourth message would pass as unregistered instead
// of being refused.
TEST_F(MonitorFixture, TakeOverUnderTheSameIdentifierKeepsTheNewConnectionLimited) {
    ResourceMonitor m(small_limits(), clock);
    const auto old_conn = m.register_connection("dev", v4(1));
    const auto new_conn = m.register_connection("dev", v4(2));
    m.unregister_connection(old_conn, "dev", v4(1));  // the old connection's clean-up runs last
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.check_message(new_conn, "dev", 1));
    EXPECT_FALSE(m.check_message(new_conn, "dev", 1));
    EXPECT_EQ(m.active_connections(), 1u);
    EXPECT_EQ(m.connections_from(v4(1)), 0u);
    EXPECT_EQ(m.connections_from(v4(2)), 1u);
}

TEST_F(MonitorFixture, UnregisteredConnectionPassesUncounted) {
    ResourceMonitor m(small_limits(), clock);
    const auto id = m.register_connection("dev", v4(1));
    m.unregister_connection(id, "dev", v4(1));
    // Ten messages of 1000 bytes break both small limits (3 messages, 100 bytes), so they pass
    // solely because the id has no entry.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(m.check_message(id, "dev", 1000));
    EXPECT_EQ(m.total_messages(), 0u);
}

TEST_F(MonitorFixture, CleanUpTickRestartsOnlyExpiredWindows) {
    ResourceMonitor m(small_limits(), clock);
    const auto early = m.register_connection("early", v4(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.check_message(early, "early", 1));
    clock.advance(800ms);
    const auto late = m.register_connection("late", v4(2));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.check_message(late, "late", 1));
    clock.advance(300ms);  // t = 1.1 s: early's window has run out, late's has not
    m.reset_expired_windows();
    // Late's window began at 0.8 s and is 0.3 s old, so the sweep must leave its three messages
    // counted.
    EXPECT_FALSE(m.check_message(late, "late", 1));
    // The tick started early's new window at 1.1 s, not at its next message:
    // three messages at 1.5 s, and at 2.2 s that window is over again.
    clock.advance(400ms);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.check_message(early, "early", 1));
    clock.advance(700ms);
    // Early's window is 1.1 s old here and restarts. Had it begun with the messages at 1.5 s, it
    // would be 0.7 s old and full, and this message would be refused.
    EXPECT_TRUE(m.check_message(early, "early", 1));
}

TEST(ResourceLimitsText, DebugFormListsEveryFieldInOrder) {
    EXPECT_EQ(to_debug_string(ResourceLimits::for_broker(42)),
              "ResourceLimits { max_connections: 42, max_connections_per_ip: 10000, max_memory_bytes: 1073741824, "
              "max_message_rate_per_client: 10000000, max_bandwidth_per_client: 1073741824, "
              "max_connection_rate: 10000, rate_limit_window: 1s }");
    ResourceLimits l;
    l.rate_limit_window = 1500ms;
    EXPECT_NE(to_debug_string(l).find("rate_limit_window: 1.5s }"), std::string::npos);
    EXPECT_FALSE(ResourceLimits::for_broker(1).per_client_checks_on());
    // The threshold itself keeps the checks on; they go off from one above it.
    l.max_message_rate_per_client = kPerClientChecksOffAbove;
    EXPECT_TRUE(l.per_client_checks_on());
}

}  // namespace
}  // namespace quenlo::broker::resource_monitor
