#include "runtime/spread_count.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quenlo::runtime {
namespace {

// More threads than slots, so that some share one: every bump is in the sum.
TEST(SpreadCount, SumsTheBumpsOfEveryThread) {
    SpreadCount count;
    constexpr int kThreads = SpreadCount::kSlots + 4;
    constexpr int kRounds = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) count.fetch_add(2);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count.load(), std::uint64_t{2} * kThreads * kRounds);
}

TEST(SpreadCount, AStoreReplacesWhatEveryThreadAdded) {
    SpreadCount count;
    std::thread([&] { count.fetch_add(5); }).join();
    count.fetch_add(3);
    count = 7;
    EXPECT_EQ(static_cast<std::uint64_t>(count), 7u);
    count.fetch_add(1);
    EXPECT_EQ(count.load(), 8u);
}

}  // namespace
}  // namespace quenlo::runtime
