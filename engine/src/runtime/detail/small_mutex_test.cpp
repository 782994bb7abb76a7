// Run with ThreadSanitizer by scripts/tsan.sh as well.

#include "runtime/detail/small_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quenlo::runtime::detail {
namespace {

// Many threads bump a plain counter under the lock: a lost update (two
// holders at once) or a lost wake-up (a thread asleep for good) shows as a
// wrong total or a hang.
TEST(SmallMutex, ExcludesUnderContention) {
    SmallMutex mutex;
    std::uint64_t counter = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock(mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, std::uint64_t{kThreads} * kRounds);
}

// A holder that keeps the lock long enough sends the others to sleep in the
// kernel; each must be woken once it is let go, and each sees what the holder
// wrote.
TEST(SmallMutex, SleepersAreWokenAndSeeTheHoldersWrites) {
    SmallMutex mutex;
    int value = 0;
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    mutex.lock();
    for (int t = 0; t < 4; ++t) {
        waiters.emplace_back([&] {
            std::lock_guard lock(mutex);
            EXPECT_GE(value, 1);
            ++value;
            done.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.load(), 0);
    value = 1;
    mutex.unlock();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(value, 5);
}

TEST(SmallMutex, TryLockFailsWhileHeld) {
    SmallMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    bool other = true;
    std::thread([&] { other = mutex.try_lock(); }).join();
    EXPECT_FALSE(other);
    mutex.unlock();
    std::thread([&] {
        other = mutex.try_lock();
        if (other) mutex.unlock();
    }).join();
    EXPECT_TRUE(other);
}

}  // namespace
}  // namespace quenlo::runtime::detail
