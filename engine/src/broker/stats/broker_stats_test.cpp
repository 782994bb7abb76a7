/*
 * Checks the counters on a BrokerStats built directly and the uptime on one made from a manual
 * clock. One test connects from eight threads at once, to show that no update is lost.
 */
#include "broker/stats/broker_stats.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quenlo::broker::stats {
namespace {

TEST(BrokerStats, ConnectedTotalAndMaximumFollowTheClients) {
    BrokerStats stats(100);
    stats.on_client_connected();
    stats.on_client_connected();
    stats.on_client_connected();
    stats.on_client_disconnected();
    stats.on_client_disconnected();
    // Connected goes 3, 1, 2 while the total reaches 4, so the peak of 3 must come from the
    // earlier moment.
    stats.on_client_connected();
    EXPECT_EQ(stats.clients_connected, 2u);
    EXPECT_EQ(stats.clients_total, 4u);
    EXPECT_EQ(stats.clients_maximum, 3u) << "the maximum never falls back";

    stats.on_client_disconnected();
    stats.on_client_disconnected();
    stats.on_client_disconnected();  // unpaired: must not wrap to 2^64-1
    EXPECT_EQ(stats.clients_connected, 0u);
    EXPECT_EQ(stats.clients_maximum, 3u);
}

TEST(BrokerStats, MessageAndPublishCountersMoveTogether) {
    BrokerStats stats(0);
    stats.on_publish_received(10);
    // An empty payload still counts as a message and adds nothing to the bytes: two received, 10
    // bytes.
    stats.on_publish_received(0);
    stats.on_publish_sent(7);
    EXPECT_EQ(stats.messages_received, 2u);
    EXPECT_EQ(stats.publish_received, 2u);
    EXPECT_EQ(stats.bytes_received, 10u);
    EXPECT_EQ(stats.messages_sent, 1u);
    EXPECT_EQ(stats.publish_sent, 1u);
    EXPECT_EQ(stats.bytes_sent, 7u);
}

TEST(BrokerStats, MaximumIsExactUnderConcurrentConnects) {
    BrokerStats stats(0);
    constexpr int kThreads = 8, kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) stats.on_client_connected();
        });
    }
    // No client disconnects, so the last of the 8000 increments returns 8000 and the maximum must
    // equal it. The join comes first, so that the counts are final when read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(stats.clients_connected, std::uint64_t{kThreads * kEach});
    EXPECT_EQ(stats.clients_maximum, std::uint64_t{kThreads * kEach});
}

TEST(BrokerStats, UptimeIsWholeSecondsAndZeroWhenTheClockWentBack) {
    time::ManualClock clock(1'000);
    auto stats = BrokerStats::create(clock);
    EXPECT_EQ(stats->start_time, 1'000u);
    EXPECT_EQ(broker_uptime_secs(*stats, clock), 0u);
    clock.set_unix(1'042);
    EXPECT_EQ(broker_uptime_secs(*stats, clock), 42u);
    // 900 lies before the start of 1000; an unsigned 900 - 1000 would be a huge uptime, hence 0.
    clock.set_unix(900);
    EXPECT_EQ(broker_uptime_secs(*stats, clock), 0u);
}

}  // namespace
}  // namespace quenlo::broker::stats
