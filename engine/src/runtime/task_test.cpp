/*
 * Exercises spawned tasks from the outside: the test thread starts coroutines on a Runtime, aborts
 * or releases them, and blocks on their handles to see whether they ended. The first test parks a
 * task on one primitive after another and aborts it there. Later ones cover tasks that refuse
 * cancellation, group shutdown, what is logged at a task's boundary, and which worker runs what.
 * Time bounds are loose upper limits, so that a hang shows as a failed expectation.
 */
#include "runtime/task.hpp"

#include "log/log.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"
#include "test_support/noop.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::noop;

// One of every waiting primitive, each in a state where waiting on it lasts forever.
struct Waitables {
    // Uses up the single place in `full`, so a further send has to wait, and takes the write lock,
    // so readers and writers both have to wait.
    Waitables() {
        EXPECT_EQ(full.first.try_send(1), TrySend::Sent);
        held.emplace(*lock.try_write());
    }

    ShutdownSignal never;
    std::pair<Channel<int>::Sender, Channel<int>::Receiver> empty = Channel<int>::create(1);
    std::pair<Channel<int>::Sender, Channel<int>::Receiver> full = Channel<int>::create(1);
    AsyncRwLock lock;
    // Declared after `lock`, so it is destroyed before it. Cases reset it early to free the lock.
    std::optional<AsyncRwLock::WriteGuard> held;
    Broadcast<int> broadcast{4};
    Broadcast<int>::Receiver broadcast_rx = broadcast.subscribe();
    Watch<int> watch{0};
    Watch<int>::Receiver watch_rx = watch.subscribe();
    // Filled in by the test, since starting it takes a Runtime. It waits on `never`, and aborting
    // a task that joins it must leave it running.
    TaskHandle endless;
};

struct AbortCase {
    const char* name;
    std::function<asio::awaitable<void>(Waitables&)> wait;
    // The primitive still works for others after the aborted wait.
    std::function<void(Waitables&)> still_works;
};

// Each case gets fresh Waitables, parks a task on one wait, aborts it, and then uses the primitive
// again to show that the cancelled waiter left nothing behind.
TEST(Task, AbortEndsAWaitOnEveryPrimitive) {
    const AbortCase cases[] = {
        {"signal wait", [](Waitables& w) { return w.never.wait(); }, [](Waitables& w) { w.never.trigger(); }},
        {"signal wait_for", [](Waitables& w) -> asio::awaitable<void> { co_await w.never.wait_for(1h); },
         [](Waitables& w) { EXPECT_FALSE(w.never.is_triggered()); }},
        {"channel receive", [](Waitables& w) -> asio::awaitable<void> { co_await w.empty.second.receive(); },
         [](Waitables& w) {
             // If the aborted receiver were still queued, it could swallow the 7 and leave nothing
             // for try_receive.
             EXPECT_EQ(w.empty.first.try_send(7), TrySend::Sent);
             EXPECT_EQ(w.empty.second.try_receive(), 7);
         }},
        {"channel send without room", [](Waitables& w) -> asio::awaitable<void> { co_await w.full.first.send(2); },
         [](Waitables& w) {
             // Only the 1 from the constructor comes out; the aborted send of 2 must not slip in
             // once there is room.
             EXPECT_EQ(w.full.second.try_receive(), 1);
             EXPECT_EQ(w.full.second.try_receive(), std::unexpected(TryReceiveError::Empty));
         }},
        {"lock write while held", [](Waitables& w) -> asio::awaitable<void> { co_await w.lock.write(); },
         [](Waitables& w) {
             w.held.reset();
             EXPECT_TRUE(w.lock.try_read().has_value());  // the aborted writer gave up its place
         }},
        {"lock read while held", [](Waitables& w) -> asio::awaitable<void> { co_await w.lock.read(); },
         [](Waitables& w) {
             // Were the lock handed to the aborted reader on release, try_write would find it
             // taken.
             w.held.reset();
             EXPECT_TRUE(w.lock.try_write().has_value());
         }},
        {"broadcast recv", [](Waitables& w) -> asio::awaitable<void> { co_await w.broadcast_rx.recv(); },
         [](Waitables& w) {
             EXPECT_EQ(w.broadcast.send(3), 1u);
             EXPECT_EQ(w.broadcast_rx.try_recv(), 3);
         }},
        {"watch changed", [](Waitables& w) -> asio::awaitable<void> { co_await w.watch_rx.changed(); },
         [](Waitables& w) {
             // The aborted changed() marked nothing as seen: set() moves the version from 0 to 1
             // while the receiver still remembers 0.
             w.watch.set(4);
             EXPECT_TRUE(w.watch_rx.has_changed());
         }},
        {"interval tick",
         [](Waitables&) -> asio::awaitable<void> {
             Interval hourly(co_await asio::this_coro::executor, 1h);
             // Two ticks, so the task still has an hour to wait if the first completes at once.
             co_await hourly.tick();
             co_await hourly.tick();
         },
         [](Waitables&) {}},
        {"join of an endless task", [](Waitables& w) { return w.endless.join(); },
         [](Waitables& w) { EXPECT_FALSE(w.endless.is_finished()); }},
    };
    Runtime rt(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture cap;
        Waitables w;
        w.endless = rt.spawn(w.never.wait());
        std::atomic<bool> passed{false};
        // What the coroutine needs is passed as arguments, which live in its frame. Captures would
        // live in the lambda object, which is gone at the end of this statement while the task is
        // still suspended.
        auto task = rt.spawn([](const AbortCase* c, Waitables& w, std::atomic<bool>* passed) -> asio::awaitable<void> {
            co_await c->wait(w);
            *passed = true;
        }(&c, w, &passed));
        rt.block_on(noop());  // one worker: the task has suspended by now
        EXPECT_FALSE(task.is_finished());
        const auto start = Clock::now();
        task.abort();
        EXPECT_TRUE(rt.block_on(task.join_for(2s)));
        EXPECT_LT(Clock::now() - start, 1s);
        // The abort surfaces as an exception at the co_await, so the assignment after it is not
        // reached.
        EXPECT_FALSE(passed);
        c.still_works(w);
        // `w` is destroyed at the end of this round but `rt` lives on, so the task waiting on
        // `never` has to end first.
        w.endless.abort();
        EXPECT_TRUE(rt.block_on(w.endless.join_for(2s)));
        for (const auto& e : cap.events()) EXPECT_NE(e.level, log::Level::Error) << e.rendered();  // an abort is no failure
    }
}

// With cancellation disabled, the abort's request is filtered out before it reaches the wait, and
// only `release` ends the task. The signal is taken by value so that the frame holds its own
// handle to it.
asio::awaitable<void> ignore_abort_until(ShutdownSignal release) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await release.wait();
}

TEST(Task, TaskIgnoringAbortIsLeftAfterTheDeadline) {
    Runtime rt(2);
    ShutdownSignal release;
    auto stubborn = rt.spawn(ignore_abort_until(release));
    stubborn.abort();
    const auto start = Clock::now();
    EXPECT_FALSE(rt.block_on(stubborn.join_for(50ms)));
    const auto waited = Clock::now() - start;
    // The lower bound shows that join_for used its whole timeout instead of giving up early.
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 1s);
    EXPECT_FALSE(stubborn.is_finished());
    // A timed-out join changes nothing about the task, so the same handle can be joined again.
    release.trigger();
    EXPECT_TRUE(rt.block_on(stubborn.join_for(2s)));
}

// The group shrinks from 3 to 2 to 1 to 0 as the signal, the abort and the release each end one
// task.
TEST(TaskGroup, TwoPhaseShutdownUnderDeadlines) {
    Runtime rt(2);
    ShutdownSignal stop;
    ShutdownSignal never;
    ShutdownSignal release;
    TaskGroup group;
    group.add(rt.spawn(stop.wait()));              // leaves when asked
    group.add(rt.spawn(never.wait()));             // leaves only when aborted
    group.add(rt.spawn(ignore_abort_until(release)));  // leaves only when released
    const auto start = Clock::now();

    stop.trigger();
    EXPECT_FALSE(rt.block_on(group.join_all(30ms)));
    EXPECT_EQ(group.size(), 2u);
    // Reaches both tasks still in the group, but only the one waiting on `never` lets the
    // cancellation through.
    group.abort_all();
    EXPECT_FALSE(rt.block_on(group.join_all(30ms)));
    EXPECT_EQ(group.size(), 1u);
    EXPECT_LT(Clock::now() - start, 1s);  // one deadline per phase, not one per task

    release.trigger();
    EXPECT_TRUE(rt.block_on(group.join_all(2s)));
    EXPECT_TRUE(group.empty());
}

TEST(Task, EscapingExceptionIsLoggedOnceAndCancellationIsNot) {
    log::Capture cap;
    Runtime rt(2);
    auto failing = rt.spawn([]() -> asio::awaitable<void> {
        co_await noop();
        throw std::runtime_error("disk on fire");
    }());
    ShutdownSignal never;
    auto aborted = rt.spawn(never.wait());
    aborted.abort();
    // The completion logs the outcome before it triggers the signal that joins wait on, so after
    // both joins the records are there to be read.
    EXPECT_TRUE(rt.block_on(failing.join_for(2s)));
    EXPECT_TRUE(rt.block_on(aborted.join_for(2s)));

    std::size_t errors = 0;
    for (const auto& e : cap.events()) {
        if (e.level != log::Level::Error) continue;
        ++errors;
        EXPECT_EQ(e.target, "quenlo::runtime");
        EXPECT_EQ(e.rendered(), "Task failed error=disk on fire");
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(cap.contains(log::Level::Debug, "quenlo::runtime", "Task cancelled"));
}

// Tasks the runtime spawns are spread over its workers: one runs while the
// other is still busy.
TEST(Task, RuntimeTasksRunInParallel) {
    // Needs two workers: with one, `busy` would hold it and `other` could not start until the loop
    // gave up.
    Runtime rt(2);
    auto other_ran = std::make_shared<std::atomic<bool>>(false);
    auto busy = rt.spawn([](std::shared_ptr<std::atomic<bool>> other_ran) -> asio::awaitable<void> {
        // Bounds the spin, so that a lack of parallelism fails the expectation below instead of
        // hanging the test.
        const auto give_up = Clock::now() + 2s;
        while (!*other_ran && Clock::now() < give_up) std::this_thread::yield();  // holds this worker
        EXPECT_TRUE(other_ran->load());
        co_return;
    }(other_ran));
    auto other = rt.spawn([](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
        *flag = true;
        co_return;
    }(other_ran));
    rt.block_on(busy.join());
    rt.block_on(other.join());
}

// A task spawned from inside a task gets a strand of its own on its parent's
// worker: their state stays on one thread, and the child runs once the parent
// yields.
TEST(Task, SpawnedChildStaysOnItsParentsWorker) {
    // With a single worker the two ids would match wherever the child was placed.
    Runtime rt(2);
    const auto threads = rt.block_on([]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto child_thread = std::make_shared<std::thread::id>();
        auto child = spawn(co_await asio::this_coro::executor,
                           [](std::shared_ptr<std::thread::id> out) -> asio::awaitable<void> {
                               *out = std::this_thread::get_id();
                               co_return;
                           }(child_thread));
        // Suspending here frees the thread for the child. The join also orders the child's write
        // of its id before the read below, so the plain thread::id needs no lock.
        co_await child.join();
        co_return std::pair{std::this_thread::get_id(), *child_thread};
    }());
    EXPECT_EQ(threads.first, threads.second);
}

// Without a state, abort() returns at its first check and both joins complete at once, so even a
// timeout of zero yields true.
TEST(Task, EmptyHandleCountsAsFinished) {
    Runtime rt(1);
    TaskHandle none;
    EXPECT_TRUE(none.is_finished());
    none.abort();
    EXPECT_TRUE(rt.block_on(none.join_for(0s)));
    rt.block_on(none.join());
}

}  // namespace
}  // namespace quenlo::runtime
