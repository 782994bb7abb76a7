// spawn_now() against co_spawn: what each costs in handlers of the
// io_context, and when the completion runs.

#include "runtime/spawn_now.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> record(std::vector<std::string>& log, std::string what) {
    log.push_back(std::move(what));
    co_return;
}

// Started from a handler of the context, work that never waits runs and
// completes inside the call: the context runs that one handler and no other.
// co_spawn, for the same work, makes the context run a second one.
TEST(SpawnNow, WorkThatNeverWaitsCompletesInsideTheCallWithoutAPost) {
    asio::io_context io(1);
    std::vector<std::string> log;
    asio::post(io, [&] {
        spawn_now(io, record(log, "work"), [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            log.push_back("done");
        });
        log.push_back("returned");
    });
    EXPECT_EQ(io.run(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"work", "done", "returned"}));

    io.restart();
    log.clear();
    asio::post(io, [&] {
        asio::co_spawn(io, record(log, "work"), [&](std::exception_ptr) { log.push_back("done"); });
        log.push_back("returned");
    });
    EXPECT_EQ(io.run(), 2u) << "co_spawn posts before its completion";
    EXPECT_EQ(log, (std::vector<std::string>{"work", "returned", "done"}));
}

// Work that waits resumes and completes where co_spawn's would; a throw
// reaches the completion.
TEST(SpawnNow, WorkThatWaitsOrThrowsCompletesWithItsOutcome) {
    asio::io_context io(1);
    std::vector<std::string> log;
    asio::post(io, [&] {
        spawn_now(
            io,
            [](asio::io_context& io, std::vector<std::string>& log) -> asio::awaitable<void> {
                co_await asio::post(io, asio::use_awaitable);
                log.push_back("after the wait");
                throw std::runtime_error("fault");
            }(io, log),
            [&](std::exception_ptr e) {
                ASSERT_TRUE(e);
                try {
                    std::rethrow_exception(e);
                } catch (const std::runtime_error& error) {
                    log.push_back(std::string("done: ") + error.what());
                }
            });
        log.push_back("returned");
    });
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"returned", "after the wait", "done: fault"}));
}

// Off the context's thread nothing runs in the caller: the start is posted.
TEST(SpawnNow, OffTheContextsThreadTheStartIsPosted) {
    asio::io_context io(1);
    std::vector<std::string> log;
    std::thread other([&] { spawn_now(io, record(log, "work"), [&](std::exception_ptr) { log.push_back("done"); }); });
    other.join();
    EXPECT_TRUE(log.empty());
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"work", "done"}));
}

}  // namespace
}  // namespace quenlo::runtime
