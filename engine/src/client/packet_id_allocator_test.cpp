/*
 * Exercises the allocator at its edges: wrapping past a busy identifier, running out, and
 * allocating from several threads at once.
 */
#include "client/packet_id_allocator.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quenlo::client {
namespace {

TEST(PacketIdAllocator, CountsFromOneAndWrapsPastInFlightIdentifiers) {
    PacketIdAllocator ids;
    EXPECT_EQ(ids.allocate(), 1);
    EXPECT_EQ(ids.allocate(), 2);
    EXPECT_EQ(ids.allocate(), 3);
    ids.release(1);
    ids.release(3);
    // Runs on to 65535, then 1 again; 2 is still in flight and is passed over.
    std::uint16_t last = 0;
    // Releasing each identifier at once leaves only 2 busy, yet the cursor still advances from 4
    // to 65535 instead of reusing 1 or 3.
    for (int i = 4; i <= 65535; ++i) {
        last = *ids.allocate();
        ids.release(last);
    }
    EXPECT_EQ(last, 65535);
    EXPECT_EQ(ids.allocate(), 1);
    EXPECT_EQ(ids.allocate(), 3);
    EXPECT_TRUE(ids.in_flight(2));
}

TEST(PacketIdAllocator, ExhaustionFailsUntilOneIsReleased) {
    PacketIdAllocator ids;
    for (int i = 0; i < 65535; ++i) ASSERT_TRUE(ids.allocate());
    auto none = ids.allocate();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Packet ID exhausted");
    ids.release(40000);
    ids.release(40000);  // twice: no effect
    // The cursor wrapped to 1 after the last success, so this call scans past 39999 busy
    // identifiers to the only free one.
    EXPECT_EQ(ids.allocate(), 40000);
    EXPECT_FALSE(ids.allocate());
}

TEST(PacketIdAllocator, ConcurrentAllocationsAreDistinct) {
    PacketIdAllocator ids;
    // Sized up front with one vector per thread, so the threads share only the allocator.
    std::vector<std::vector<std::uint16_t>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got) {
        threads.emplace_back([&ids, &g] {
            for (int i = 0; i < 5000; ++i) g.push_back(*ids.allocate());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint16_t> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    // A set drops duplicates, so 4 times 5000 distinct identifiers must leave 20000.
    EXPECT_EQ(all.size(), 20000u);
    EXPECT_FALSE(all.contains(0));
}

}  // namespace
}  // namespace quenlo::client
