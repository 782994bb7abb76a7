/*
 * Exercises Broadcast from the receiving side: what try_recv, recv and wait_ready report as values
 * arrive, are overwritten or the sender goes away. The first two tests run on one thread and read
 * with try_recv; the last two spawn coroutines on a Runtime and join them before checking results.
 * Where a test needs the channel closed, the Broadcast sits in a unique_ptr, so that reset()
 * destroys it while its receivers live on.
 */
#include "runtime/broadcast.hpp"

#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task_group.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Got = std::expected<int, BroadcastError>;

Got lagged(std::uint64_t n) { return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, n}); }
const Got kEmpty = std::unexpected(BroadcastError{BroadcastError::Kind::Empty});
const Got kClosed = std::unexpected(BroadcastError{BroadcastError::Kind::Closed});

TEST(Broadcast, WhatAReceiverSees) {
    struct Case {
        const char* name;
        std::size_t capacity;
        int sent_before_subscribe;
        int sent_after;
        bool close;
        std::vector<Got> expected;
    };
    // With capacity 2 and five sends, 4 and 5 remain and 1 to 3 are gone, so the first read is
    // lagged(3) and the next is 4. Capacity 0 behaves as 1: of three sends only 3 remains, after
    // lagged(2).
    const Case cases[] = {
        {"every value after subscribing, in order", 4, 0, 3, false, {1, 2, 3, kEmpty}},
        {"nothing sent before subscribing", 4, 2, 2, false, {3, 4, kEmpty}},
        {"falling behind loses the oldest and says how many", 2, 0, 5, false, {lagged(3), 4, 5, kEmpty}},
        {"capacity 0 keeps the newest value", 0, 0, 3, false, {lagged(2), 3, kEmpty}},
        {"closed after what is left", 4, 0, 2, true, {1, 2, kClosed, kClosed}},
        {"lag is reported before closing", 1, 0, 3, true, {lagged(2), 3, kClosed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = std::make_unique<Broadcast<int>>(c.capacity);
        auto early = tx->subscribe();  // keeps sends before `rx` from being dropped
        int value = 0;
        for (int i = 0; i < c.sent_before_subscribe; ++i) tx->send(++value);
        auto rx = tx->subscribe();
        // The count is 2 because `early` is still subscribed beside `rx`. It never reads, so this
        // also shows that an idle receiver doesn't make sends fail.
        for (int i = 0; i < c.sent_after; ++i) EXPECT_EQ(tx->send(++value), 2u);
        if (c.close) tx.reset();
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(rx.try_recv(), c.expected[i]) << "read " << i;
    }
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
    Broadcast<int> tx(4);
    EXPECT_EQ(tx.send(1), 0u);
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(rx.try_recv(), kEmpty);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, EveryWaitingSubscriberGetsEveryValue) {
    constexpr int kReceivers = 6;
    constexpr int kValues = 50;
    Runtime rt(4);
    // Room for all the values, so even a receiver that starts late can't lag; a lag would end its
    // loop and fail the Closed check.
    auto tx = std::make_unique<Broadcast<int>>(kValues);
    std::vector<std::vector<int>> got(kReceivers);
    TaskGroup group;
    for (int r = 0; r < kReceivers; ++r) {
        // The lambda captures nothing: the receiver and the pointer are parameters, which live in
        // the coroutine frame after the lambda itself is gone. Subscribing happens here, before
        // any send, so a coroutine that hasn't run yet still gets value 0.
        group.add(rt.spawn([](Broadcast<int>::Receiver rx, std::vector<int>* out) -> asio::awaitable<void> {
            for (;;) {
                auto v = co_await rx.recv();
                if (!v) {
                    EXPECT_EQ(v.error().kind, BroadcastError::Kind::Closed);
                    co_return;
                }
                out->push_back(*v);
            }
        }(tx->subscribe(), &got[r])));
    }
    for (int i = 0; i < kValues; ++i) tx->send(i);
    tx.reset();  // the last sender: receivers end after draining
    ASSERT_TRUE(rt.block_on(group.join_all(2s)));
    std::vector<int> all(kValues);
    for (int i = 0; i < kValues; ++i) all[i] = i;
    for (const auto& g : got) EXPECT_EQ(g, all);
}

TEST(Broadcast, WaitReadyTakesNothing) {
    Runtime rt(2);
    auto tx = std::make_unique<Broadcast<int>>(2);
    auto rx = tx->subscribe();

    // A value, then a lag report, then the close each end the wait and stay for try_recv.
    auto waiter = rt.spawn([](Broadcast<int>::Receiver& rx) -> asio::awaitable<void> {
        co_await rx.wait_ready();
        co_await rx.wait_ready();  // still ready: nothing was taken
    }(rx));
    tx->send(7);
    // The waiter holds `rx` by reference, so it must finish before this thread reads from it.
    ASSERT_TRUE(rt.block_on(waiter.join_for(2s)));
    EXPECT_EQ(rx.try_recv(), Got(7));
    // One send more than the capacity: 0 is overwritten, which gives lagged(1), then 1 and 2.
    for (int i = 0; i < 3; ++i) tx->send(i);
    rt.block_on(rx.wait_ready());
    EXPECT_EQ(rx.try_recv(), lagged(1));
    EXPECT_EQ(rx.try_recv(), Got(1));
    EXPECT_EQ(rx.try_recv(), Got(2));

    // Raced against a signal that is also ready, the wait leaves the value
    // whichever of the two wins.
    ShutdownSignal stop;
    stop.trigger();
    tx->send(5);
    // 5 is sent only once for all rounds, so a single round that took it would leave the read
    // below empty.
    for (int round = 0; round < 20; ++round) {
        rt.block_on([](Broadcast<int>::Receiver& rx, ShutdownSignal stop) -> asio::awaitable<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            co_await (rx.wait_ready() || stop.wait());
        }(rx, stop));
    }
    EXPECT_EQ(rx.try_recv(), Got(5));

    tx.reset();
    rt.block_on(rx.wait_ready());
    EXPECT_EQ(rx.try_recv(), kClosed);
}

}  // namespace
}  // namespace quenlo::runtime
