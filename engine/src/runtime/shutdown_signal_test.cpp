/*
 * Exercises the latch from both sides of the trigger: waits begun before it, after it and while it
 * happens, timed waits, and notifies registered by name. Where several tasks wait, a TaskGroup
 * joins them with a two-second limit and the test expects that join to succeed.
 */
#include "runtime/shutdown_signal.hpp"

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ShutdownSignal, TriggerBeforeAnyWaitIsSeen) {
    Runtime rt(1);
    ShutdownSignal stop;
    ShutdownSignal copy = stop;
    EXPECT_FALSE(copy.is_triggered());
    stop.trigger();
    stop.trigger();  // idempotent
    EXPECT_TRUE(copy.is_triggered());
    rt.block_on(copy.wait());
    // A timeout of zero still gives true, because wait_for tests the latch before it looks at the
    // timeout.
    EXPECT_TRUE(rt.block_on(copy.wait_for(0s)));
}

TEST(ShutdownSignal, EveryWaiterOnEveryThreadWakes) {
    constexpr int kWaiters = 48;
    Runtime rt(4);
    ShutdownSignal stop;
    std::atomic<int> arrived{0};
    std::atomic<int> woken{0};
    TaskGroup group;
    for (int i = 0; i < kWaiters; ++i) {
        group.add(rt.spawn([](ShutdownSignal stop, std::atomic<int>* arrived, std::atomic<int>* woken) -> asio::awaitable<void> {
            ++*arrived;
            co_await stop.wait();
            ++*woken;
        }(stop, &arrived, &woken)));
    }
    while (arrived < kWaiters) std::this_thread::yield();
    // A task counts itself as arrived before it waits, so some may not be linked yet; either way
    // none can get past wait() before the trigger.
    EXPECT_EQ(woken, 0);
    std::thread([stop] { stop.trigger(); }).join();
    EXPECT_TRUE(rt.block_on(group.join_all(2s)));
    EXPECT_EQ(woken, kWaiters);
}

TEST(ShutdownSignal, WaitForGivesUpAtItsDeadline) {
    Runtime rt(2);
    ShutdownSignal never;
    const auto start = Clock::now();
    EXPECT_FALSE(rt.block_on(never.wait_for(30ms)));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 30ms);
    EXPECT_LT(waited, 1s);
    EXPECT_FALSE(rt.block_on(never.wait_for(0s)));
}

// A trigger from this (non-worker) thread races waits being set up on the
// workers; none may miss it.
TEST(ShutdownSignal, TriggerRacingWaitsLosesNoWaiter) {
    Runtime rt(4);
    for (int round = 0; round < 100; ++round) {
        ShutdownSignal stop;
        TaskGroup group;
        for (int i = 0; i < 3; ++i) group.add(rt.spawn(stop.wait()));
        // A task that locks the state first is linked and woken by the trigger; one that locks it
        // later reads the flag and returns without parking.
        stop.trigger();
        ASSERT_TRUE(rt.block_on(group.join_all(2s))) << "round " << round;
    }
}

TEST(ShutdownSignal, NamedNotifiesWakeAtTheTriggerAndGoneOnesAreSkipped) {
    Runtime rt(1);
    ShutdownSignal stop;
    auto named = std::make_shared<Notify>();
    // The first sweep comes when the list holds 64 entries, this one and 63 expired ones. It
    // leaves 1, and the limit stays at max(64, 2) = 64.
    stop.notify_on_trigger(named);
    // Connections that came and went meanwhile: their notifies are gone and
    // the list is swept as it grows.
    for (int i = 0; i < 1000; ++i) stop.notify_on_trigger(std::make_shared<Notify>());

    stop.trigger();
    rt.block_on(named->wait());  // latched by the trigger

    auto late = std::make_shared<Notify>();
    stop.notify_on_trigger(late);
    rt.block_on(late->wait());  // notified at once
}

}  // namespace
}  // namespace quenlo::runtime
