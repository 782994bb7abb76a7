#include "runtime/worker_contexts.hpp"

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;

asio::execution_context* context_of(const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); }

TEST(WorkerContexts, DealsEveryWorkerInTurn) {
    Runtime rt(3);
    std::vector<asio::execution_context*> dealt;
    for (int i = 0; i < 6; ++i) dealt.push_back(context_of(connection_executor(rt.executor())));
    EXPECT_EQ(std::set(dealt.begin(), dealt.end()).size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(dealt[i], dealt[i + 3]);

    // An io_context outside any runtime keeps its connections.
    asio::io_context own;
    EXPECT_EQ(context_of(connection_executor(own.get_executor())), &own);
}

TEST(WorkerContexts, TheContextUnderAStrandIsItsPlainExecutor) {
    asio::io_context io;
    const asio::any_io_executor plain = io.get_executor();
    EXPECT_EQ(context_executor(asio::make_strand(io)), plain);
    EXPECT_EQ(context_executor(plain), plain);
}

// Every worker thread runs the function once, and the caller goes on only
// after the last run.
TEST(WorkerContexts, RunOnEveryWorkerReachesEachWorkerThreadOnce) {
    Runtime rt(3);
    struct Seen {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
    };
    auto seen = std::make_shared<Seen>();
    const auto runs = rt.block_on([](std::shared_ptr<Seen> seen) -> asio::awaitable<std::size_t> {
        // Named first: g++ 12 destroys a capturing lambda made inside co_await twice.
        std::function<void()> note = [seen] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow run is waited for
            std::lock_guard lock(seen->mutex);
            seen->threads.push_back(std::this_thread::get_id());
        };
        co_await run_on_every_worker(std::move(note));
        std::lock_guard lock(seen->mutex);
        co_return seen->threads.size();
    }(seen));
    EXPECT_EQ(runs, 3u);
    EXPECT_EQ(std::set(seen->threads.begin(), seen->threads.end()).size(), 3u);

    // Outside any Runtime: the caller's own context alone.
    asio::io_context own;
    std::size_t alone = 0;
    const TaskHandle task = spawn(own, run_on_every_worker([&] { ++alone; }));
    own.run();
    EXPECT_EQ(alone, 1u);
}

// A task parked on one worker and woken from another resumes on its own
// worker's thread, whichever primitive woke it.
TEST(WorkerContexts, WakeFromAnotherWorkerResumesOnTheWaitersThread) {
    Runtime rt(2);
    const auto home = connection_executor(rt.executor());
    const auto other = connection_executor(rt.executor());
    ASSERT_NE(context_of(home), context_of(other));

    auto [tx, rx] = Channel<int>::create(4);
    auto wake = std::make_shared<Notify>();
    ShutdownSignal parked;
    auto threads = std::make_shared<std::vector<std::thread::id>>();
    auto waiter = spawn(home, [](Channel<int>::Receiver& rx, std::shared_ptr<Notify> wake, ShutdownSignal parked,
                                 std::shared_ptr<std::vector<std::thread::id>> threads) -> asio::awaitable<void> {
        threads->push_back(std::this_thread::get_id());
        parked.trigger();
        (void)co_await rx.receive();
        threads->push_back(std::this_thread::get_id());
        co_await wake->wait();
        threads->push_back(std::this_thread::get_id());
    }(rx, wake, parked, threads));
    rt.block_on(parked.wait());

    auto waker = spawn(other, [](Channel<int>::Sender& tx, std::shared_ptr<Notify> wake) -> asio::awaitable<void> {
        EXPECT_EQ(tx.try_send(1), TrySend::Sent);
        wake->notify();
        co_return;
    }(tx, wake));
    rt.block_on(waker.join());
    rt.block_on(waiter.join());

    ASSERT_EQ(threads->size(), 3u);
    EXPECT_EQ((*threads)[1], (*threads)[0]);
    EXPECT_EQ((*threads)[2], (*threads)[0]);
}

// Every context is shut down before any is destroyed: a task torn down on one
// worker may hold an I/O object of another (a socket accepted there).
TEST(WorkerContexts, TeardownReleasesTasksHoldingAnotherWorkersObjects) {
    auto held = std::make_shared<int>(0);
    ShutdownSignal never;
    {
        Runtime rt(2);
        const auto first = connection_executor(rt.executor());
        const auto second = connection_executor(rt.executor());
        ShutdownSignal parked;
        spawn(second, [](asio::any_io_executor first, [[maybe_unused]] std::shared_ptr<int> keep, ShutdownSignal never,
                         ShutdownSignal parked) -> asio::awaitable<void> {
            asio::steady_timer foreign(first);
            parked.trigger();
            co_await never.wait();
        }(first, held, never, parked));
        rt.block_on(parked.wait());
    }
    EXPECT_EQ(held.use_count(), 1);
}

// Work for one worker's connection may run on the worker thread at hand only
// when that thread is of the same Runtime; other threads are told none.
TEST(WorkerContexts, TheWorkerBesideIsTheCallingThreadsOwnWhenOfTheSameRuntime) {
    Runtime rt(2);
    Runtime other_rt(1);
    auto* first = static_cast<asio::io_context*>(context_of(connection_executor(rt.executor())));
    auto* second = static_cast<asio::io_context*>(context_of(connection_executor(rt.executor())));
    ASSERT_NE(first, second);
    auto* foreign = static_cast<asio::io_context*>(context_of(other_rt.executor()));

    auto beside_from = [](Runtime& runtime, const asio::any_io_executor& on, const asio::io_context& home) {
        auto seen = std::make_shared<asio::io_context*>(nullptr);
        auto task = spawn(on, [](const asio::io_context& home, std::shared_ptr<asio::io_context*> seen) -> asio::awaitable<void> {
            *seen = worker_context_beside(home);
            co_return;
        }(home, seen));
        runtime.block_on(task.join());
        return *seen;
    };
    EXPECT_EQ(beside_from(rt, first->get_executor(), *second), first);
    EXPECT_EQ(beside_from(rt, second->get_executor(), *first), second);
    EXPECT_EQ(beside_from(rt, first->get_executor(), *first), first);
    EXPECT_EQ(beside_from(other_rt, foreign->get_executor(), *first), nullptr);
    EXPECT_EQ(beside_from(rt, first->get_executor(), *foreign), nullptr);
    EXPECT_EQ(worker_context_beside(*first), nullptr);  // the test's own thread

    asio::io_context own;
    EXPECT_EQ(worker_context_beside(own), nullptr);
}

}  // namespace
}  // namespace quenlo::runtime
