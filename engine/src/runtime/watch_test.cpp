/*
 * Drives a Watch on a one-worker Runtime to pin down what receivers are told: the latest value
 * rather than each one set, and an end once the last writer is gone. With a single worker,
 * block_on(noop()) serves as a barrier that lets the follower run up to its next wait. The barrier
 * after set(1) matters, because set(2) could otherwise replace 1 before it was seen.
 */
#include "runtime/watch.hpp"

#include "runtime/runtime.hpp"
#include "test_support/noop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::noop;

TEST(Watch, ReceiverSeesLatestValueAndOnlyNewChanges) {
    Runtime rt(1);
    Watch<std::string> config("v1");
    auto rx = config.subscribe();
    EXPECT_FALSE(rx.has_changed());  // subscribing counts as having seen "v1"
    EXPECT_EQ(rx.get(), "v1");
    config.set("v2");
    config.set("v3");
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rt.block_on(rx.changed()));  // two sets, one change: the latest
    EXPECT_EQ(rx.get(), "v3");
    EXPECT_FALSE(rx.has_changed());
    auto late = config.subscribe();
    EXPECT_EQ(late.get(), "v3");
    EXPECT_FALSE(late.has_changed());
}

TEST(Watch, ChangedWakesOnSetAndEndsWhenWritersAreGone) {
    Runtime rt(1);
    auto ready = std::make_unique<Watch<int>>(0);
    std::vector<int> seen;
    // The receiver and the pointer are parameters, not captures: the coroutine frame keeps them
    // after this temporary lambda is destroyed.
    auto follower = rt.spawn([](Watch<int>::Receiver rx, std::vector<int>* seen) -> asio::awaitable<void> {
        while (co_await rx.changed()) seen->push_back(rx.get());
    }(ready->subscribe(), &seen));
    rt.block_on(noop());  // one worker: the follower waits by now
    ready->set(1);
    rt.block_on(noop());  // ... and has taken that change
    Watch<int> writer_copy = *ready;
    ready.reset();
    writer_copy.set(2);
    rt.block_on(noop());
    EXPECT_FALSE(follower.is_finished());  // a writer is left
    { auto gone = std::move(writer_copy); }
    ASSERT_TRUE(rt.block_on(follower.join_for(2s)));
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace quenlo::runtime
