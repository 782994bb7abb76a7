/*
 * Checks through guards that the tracker's count and its aborts cover exactly the connections
 * whose guard still exists, first on one thread and then with eight threads entering and leaving
 * at once.
 */
#include "broker/server/connection_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quenlo::broker::server {
namespace {

using Guard = ConnectionTracker::Guard;

TEST(ConnectionTrackerTest, AbortAllReachesEveryConnectionStillThereOnceAndNoneThatLeft) {
    auto tracker = std::make_shared<ConnectionTracker>();
    // With 16 shards, consecutive ids put several connections in each one.
    constexpr int kConnections = 100;  // ids in every part of the table
    std::vector<int> aborted(kConnections, 0);
    std::vector<std::optional<Guard>> guards;
    for (int i = 0; i < kConnections; ++i) {
        guards.emplace_back(std::in_place, tracker, tracker->reserve());
        guards.back()->on_abort([&aborted, i] { ++aborted[i]; });
    }
    int left = 0;
    // Drops indices 0, 3, ... 99, which makes 34 leavers and leaves 66 to be counted and aborted.
    for (int i = 0; i < kConnections; i += 3, ++left) guards[i].reset();

    EXPECT_EQ(tracker->size(), static_cast<std::size_t>(kConnections - left));
    tracker->abort_all();
    for (int i = 0; i < kConnections; ++i) EXPECT_EQ(aborted[i], i % 3 == 0 ? 0 : 1) << "connection " << i;
}

// Connections come and go on many threads at once, as a crowd of clients
// connecting and leaving does; none is lost or counted twice.
TEST(ConnectionTrackerTest, ConnectionsComingAndGoingOnManyThreadsLeaveItEmpty) {
    auto tracker = std::make_shared<ConnectionTracker>();
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::atomic<int> aborted{0};
    std::vector<std::optional<Guard>> kept(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Guard guard(tracker, tracker->reserve());
                // The guard leaves at the end of each round and takes this abort with it uncalled,
                // so any of these that ran later would push the count above kThreads.
                guard.on_abort([&aborted] { aborted.fetch_add(1); });
            }
            // Each thread writes only its own slot of a vector sized beforehand, so the slots need
            // no lock.
            kept[t].emplace(tracker, tracker->reserve());
            kept[t]->on_abort([&aborted] { aborted.fetch_add(1); });
        });
    }
    // Destroying a jthread joins it, so the checks below start after the last thread has finished.
    threads.clear();

    EXPECT_EQ(tracker->size(), static_cast<std::size_t>(kThreads));
    tracker->abort_all();
    EXPECT_EQ(aborted.load(), kThreads);
    // Aborting does not remove an entry; the count falls to zero only when the guards go.
    for (auto& guard : kept) guard.reset();
    EXPECT_EQ(tracker->size(), 0u);
}

}  // namespace
}  // namespace quenlo::broker::server
