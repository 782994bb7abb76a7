/*
 * Runs jobs on blocking pools and checks what the awaiting coroutine gets: the value or error, the
 * thread and strand it resumes on, and a context that keeps running until the job is done. The
 * first two tests go through run_blocking, which finds the pool from the coroutine's executor; the
 * last calls run() on a pool of its own.
 */
#include "runtime/blocking_pool.hpp"

#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;

TEST(BlockingPool, ResultOfEveryKindOfJob) {
    // Declared before the runtime, so it is destroyed after it and is in place for the whole test.
    log::Capture cap;
    Runtime rt(2, 2);
    // A value, a void job, a job's own Result passed through, and a job that dies.
    auto value = rt.block_on(run_blocking([] { return std::string("hashed"); }));
    EXPECT_EQ(value, Result<std::string>("hashed"));

    int side_effect = 0;
    auto done = rt.block_on(run_blocking([&side_effect] { side_effect = 7; }));
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(side_effect, 7);

    // The job's Result<int> comes back as it is, not nested in another, and its error is an
    // ordinary return, so nothing is logged.
    auto own_error = rt.block_on(
        run_blocking([]() -> Result<int> { return fail(MqttError::io("Failed to read x: No such file or directory")); }));
    ASSERT_FALSE(own_error.has_value());
    EXPECT_EQ(own_error.error().to_string(), "IO error: Failed to read x: No such file or directory");

    auto own_value = rt.block_on(run_blocking([]() -> Result<int> { return 5; }));
    EXPECT_EQ(own_value, Result<int>(5));

    // The exception is caught on the pool thread: its text goes to the log, and the caller gets
    // the fixed error.
    auto died = rt.block_on(run_blocking([]() -> int { throw std::runtime_error("out of memory"); }));
    ASSERT_FALSE(died.has_value());
    EXPECT_EQ(died.error(), MqttError::io("background task failed"));
    EXPECT_EQ(died.error().to_string(), "IO error: background task failed");

    // An int is no std::exception, so this takes the catch-all branch and is logged as an unknown
    // exception.
    auto died_void = rt.block_on(run_blocking([] { throw 42; }));
    EXPECT_EQ(died_void, Result<void>(fail(background_task_failed())));

    // The reason is logged, since the error value no longer carries it.
    EXPECT_TRUE(cap.any_contains("Blocking job failed"));
    // One event for each of the two jobs that threw.
    EXPECT_EQ(cap.events().size(), 2u);
}

// The job runs off the worker threads; the coroutine resumes on its own strand.
TEST(BlockingPool, JobRunsOffTheWorkerAndResumesOnTheCallersStrand) {
    // A single worker makes the thread after the job predictable, so it can be compared with the
    // one before.
    Runtime rt(1, 1);
    struct Seen {
        std::thread::id before, job, after;
        bool on_strand_after = false;
    };
    auto seen = rt.block_on([]() -> asio::awaitable<Seen> {
        Seen s;
        s.before = std::this_thread::get_id();
        auto job_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
        s.job = *job_thread;
        s.after = std::this_thread::get_id();
        auto ex = co_await asio::this_coro::executor;
        // target() gives null if the executor is not this strand type; the flag then stays false
        // and the test fails.
        if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
            s.on_strand_after = strand->running_in_this_thread();
        co_return s;
    }());
    EXPECT_NE(seen.job, seen.before);
    EXPECT_EQ(seen.after, seen.before);  // the only worker
    EXPECT_TRUE(seen.on_strand_after);
}

TEST(BlockingPool, StandalonePoolOnAPlainIoContext) {
    // Declared before the pool so that it is destroyed later: queued jobs hold a handler and
    // tracked work that belong to this context.
    asio::io_context ctx;
    BlockingPool pool(1);
    // Starts as an error, so a job that never ran cannot pass for a success.
    Result<int> got = fail(MqttError::io("not run"));
    asio::co_spawn(ctx, [](BlockingPool& pool, Result<int>* got) -> asio::awaitable<void> {
        *got = co_await pool.run([] { return 6 * 7; });
    }(pool, &got), asio::detached);
    ctx.run();  // returns only after the job, which keeps the context busy meanwhile
    EXPECT_EQ(got, Result<int>(42));
}

}  // namespace
}  // namespace quenlo::runtime
