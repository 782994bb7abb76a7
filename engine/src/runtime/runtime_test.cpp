/*
 * Checks how block_on hands back values and exceptions, what it does on a stopped runtime, and
 * that destroying a runtime releases the frames of tasks that never finished.
 */
#include "runtime/runtime.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::string> greet(std::string name) { co_return "hello " + name; }

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
    Runtime rt(3, 2);
    EXPECT_EQ(rt.worker_threads(), 3u);
    EXPECT_EQ(rt.blocking_pool().threads(), 2u);
    EXPECT_EQ(rt.block_on(greet("broker")), "hello broker");
    // The co_return after the throw is never reached but makes the lambda a coroutine, so the
    // exception is thrown inside the task and has to travel through block_on.
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<int> {
        throw std::invalid_argument("bad");
        co_return 1;
    }()),
                 std::invalid_argument);
    rt.stop();
    rt.join();
    EXPECT_THROW(rt.block_on(greet("nobody")), std::logic_error);
}

// Tasks still suspended when the runtime goes are destroyed with it, whatever
// they wait on, so what their frames hold is released.
TEST(Runtime, DestroyingTheRuntimeReleasesSuspendedTasks) {
    auto held = std::make_shared<int>(0);
    auto [tx, rx] = Channel<int>::create(1);
    ShutdownSignal never;
    {
        Runtime rt(2);
        ShutdownSignal parked;
        rt.spawn([]([[maybe_unused]] std::shared_ptr<int> keep, ShutdownSignal never, ShutdownSignal parked) -> asio::awaitable<void> {
            parked.trigger();
            co_await never.wait();
        }(held, never, parked));
        rt.spawn([]([[maybe_unused]] std::shared_ptr<int> keep, Channel<int>::Receiver& rx) -> asio::awaitable<void> {
            co_await rx.receive();
        }(held, rx));
        // Waits until the first task has started; the second may not have run yet, but its frame
        // already holds a copy of the pointer from the call.
        rt.block_on(parked.wait());
        EXPECT_GT(held.use_count(), 1);
    }
    EXPECT_EQ(held.use_count(), 1);
    // The primitives outlive the runtime and still work.
    never.trigger();
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(rx.try_receive(), 1);
}

}  // namespace
}  // namespace quenlo::runtime
