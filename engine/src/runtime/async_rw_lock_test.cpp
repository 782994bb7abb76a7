/*
 * Tests the lock through the try_ calls alone first, then with tasks on a Runtime. The ordering
 * test uses one worker, so that block_on(noop()) can let a spawned task run up to its wait. The
 * exclusion test uses four workers and suspends inside each section to provoke overlap.
 */
#include "runtime/async_rw_lock.hpp"

#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "test_support/noop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::noop;

TEST(AsyncRwLock, ReadersShareWritersExclude) {
    AsyncRwLock lock;
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(lock.try_write());
    r1.reset();
    EXPECT_FALSE(lock.try_write());
    // The optional stays engaged but its guard is now empty, so its destructor does not release a
    // second time.
    r2->unlock();
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    w.reset();
    // The guard is a temporary here and is released at the end of the statement.
    EXPECT_TRUE(lock.try_read());
}

// Once a writer waits, new readers queue behind it; the writer gets the lock
// when the readers before it are done, then the queued reader.
TEST(AsyncRwLock, WaitingWriterHoldsBackNewReaders) {
    Runtime rt(1);
    AsyncRwLock lock;
    auto early_reader = lock.try_read();
    std::vector<const char*> order;
    // The lambda captures nothing because its closure dies with this statement, while parameters
    // live on in the coroutine frame.
    auto writer = rt.spawn([](AsyncRwLock& lock, std::vector<const char*>* order) -> asio::awaitable<void> {
        auto w = co_await lock.write();
        order->push_back("writer");
    }(lock, &order));
    // Gives the single worker a turn, so that the writer is queued before the next check.
    rt.block_on(noop());
    EXPECT_FALSE(lock.try_read());  // a writer waits
    auto late_reader = rt.spawn([](AsyncRwLock& lock, std::vector<const char*>* order) -> asio::awaitable<void> {
        auto r = co_await lock.read();
        order->push_back("late reader");
    }(lock, &order));
    rt.block_on(noop());
    EXPECT_TRUE(order.empty());
    // The reader count drops to zero and wakes the writer; the late reader is woken when the
    // writer's guard goes.
    early_reader.reset();
    ASSERT_TRUE(rt.block_on(writer.join_for(2s)));
    ASSERT_TRUE(rt.block_on(late_reader.join_for(2s)));
    EXPECT_EQ(order, (std::vector<const char*>{"writer", "late reader"}));
}

// Writers that suspend inside the critical section, on several threads: the
// section is never shared, and every increment lands.
TEST(AsyncRwLock, WriteSectionsAcrossSuspensionStayExclusive) {
    constexpr int kTasks = 8;
    constexpr int kRounds = 200;
    Runtime rt(4);
    AsyncRwLock lock;
    int counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    TaskGroup group;
    for (int t = 0; t < kTasks; ++t) {
        // Even tasks write and odd ones read, four of each.
        const bool writer = t % 2 == 0;
        group.add(rt.spawn([](AsyncRwLock& lock, int* counter, std::atomic<int>* inside, std::atomic<bool>* overlap,
                              bool writer) -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                if (writer) {
                    auto g = co_await lock.write();
                    if (inside->fetch_add(1) != 0) *overlap = true;
                    // Read before the suspension and stored after it: two writers inside together
                    // would store the same value and lose an increment.
                    const int seen = *counter;
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // suspend inside
                    *counter = seen + 1;
                    // Lowered while `g` is still held, so the next writer cannot see this one's
                    // count.
                    inside->fetch_sub(1);
                } else {
                    auto g = co_await lock.read();
                    // Readers leave `inside` alone, since they may overlap one another.
                    if (inside->load() != 0) *overlap = true;  // no writer while reading
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }
            }
        }(lock, &counter, &inside, &overlap, writer)));
    }
    // The tasks refer to locals of this test, so they have to finish before it returns; the time
    // limit turns a deadlock into a failure.
    ASSERT_TRUE(rt.block_on(group.join_all(5s)));
    EXPECT_FALSE(overlap);
    // 4 writers * 200 rounds = 800.
    EXPECT_EQ(counter, kTasks / 2 * kRounds);
}

}  // namespace
}  // namespace quenlo::runtime
