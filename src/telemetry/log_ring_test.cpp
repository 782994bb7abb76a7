// The log ring's window of the last 300 lines, fetched by sequence number.
#include "telemetry/log_ring.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel::telemetry {
namespace {

// The number in each text equals the line's sequence number on a fresh ring, so a returned line
// shows which position it came from.
void fill(LogRing& ring, int n) {
    for (int i = 0; i < n; ++i) ring.push("line " + std::to_string(i));
}

TEST(LogRing, SinceReturnsTheHeldLinesFromASequenceNumber) {
    struct Case {
        int pushed;
        std::uint64_t since;
        std::size_t count;
        std::string first;  // of the returned lines, when any
    };
    // A number past the end (5 pushed, since 99) gives no lines but still the true total, and one
    // older than the window (350 pushed, since 49) gives the whole window.
    const std::vector<Case> cases = {
        {0, 0, 0, ""},
        {1, 0, 1, "line 0"},
        {5, 3, 2, "line 3"},
        {5, 5, 0, ""},
        {5, 99, 0, ""},
        {350, 0, 300, "line 50"},   // lines 0..49 are gone
        {350, 49, 300, "line 50"},
        {350, 340, 10, "line 340"},
        {350, 350, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pushed) + " pushed, since " + std::to_string(c.since));
        LogRing ring;
        fill(ring, c.pushed);
        auto got = ring.since(c.since);
        EXPECT_EQ(got.total, static_cast<std::uint64_t>(c.pushed));
        // Must stop the test on a mismatch, as front() and back() on an empty vector are
        // undefined.
        ASSERT_EQ(got.lines.size(), c.count);
        if (c.count) {
            EXPECT_EQ(got.lines.front(), c.first);
            EXPECT_EQ(got.lines.back(), "line " + std::to_string(c.pushed - 1));
        }
    }
}

TEST(LogRing, ConcurrentPushesAreAllCounted) {
    LogRing ring;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) ring.push("x");
        });
    for (auto& t : threads) t.join();
    // Four threads push 1000 lines each; a lost update of the counter would show as less than
    // 4000.
    EXPECT_EQ(ring.total(), 4000u);
    EXPECT_EQ(ring.since(0).lines.size(), kLogRingCapacity);
}

}  // namespace
}  // namespace vantrel::telemetry
