#include "runtime/notify.hpp"

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> noop() { co_return; }

// Notifies before a wait make one wake: the first wait returns at once, the
// next one parks until the next notify.
TEST(Notify, NotifiesBetweenWaitsMakeOneWake) {
    Runtime rt(1);
    auto wake = std::make_shared<Notify>();
    wake->notify();
    wake->notify();
    std::atomic<int> woken{0};
    auto waiter = rt.spawn([](std::shared_ptr<Notify> wake, std::atomic<int>* woken) -> asio::awaitable<void> {
        co_await wake->wait();
        ++*woken;
        co_await wake->wait();
        ++*woken;
    }(wake, &woken));
    rt.block_on(noop());  // one worker: the waiter has parked in its second wait by now
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(waiter.is_finished());
    wake->notify();
    ASSERT_TRUE(rt.block_on(waiter.join_for(2s)));
    EXPECT_EQ(woken, 2);
}

TEST(Notify, AbortedWaitEndsTheTaskAndKeepsTheLatch) {
    Runtime rt(1);
    auto wake = std::make_shared<Notify>();
    auto waiter = rt.spawn([](std::shared_ptr<Notify> wake) -> asio::awaitable<void> { co_await wake->wait(); }(wake));
    rt.block_on(noop());
    waiter.abort();
    ASSERT_TRUE(rt.block_on(waiter.join_for(2s)));
    // A later notify latches for the next waiter.
    wake->notify();
    EXPECT_TRUE(rt.block_on([](std::shared_ptr<Notify> wake) -> asio::awaitable<bool> {
        co_await wake->wait();
        co_return true;
    }(wake)));
}

// One waiter over two channels named to one Notify, fed from plain threads:
// the waiter looks at its inputs only after a wake, and still gets every item
// and both ends.
TEST(Notify, ChannelsNamingOneNotifyLoseNoItemAndNoEnd) {
    constexpr int kItems = 20000;
    Runtime rt(2);
    auto [tx_a, rx_a] = Channel<int>::create(64);
    auto [tx_b, rx_b] = Channel<int>::create(64);
    auto wake = std::make_shared<Notify>();
    rx_a.notify_on_send(wake);
    rx_b.notify_on_send(wake);
    std::atomic<long> sum{0};
    auto consumer = rt.spawn([](Channel<int>::Receiver& a, Channel<int>::Receiver& b, std::shared_ptr<Notify> wake,
                                std::atomic<long>* sum) -> asio::awaitable<void> {
        std::vector<int> batch;
        for (;;) {
            co_await wake->wait();
            batch.clear();
            a.try_receive_many(batch, 16);
            b.try_receive_many(batch, 16);
            for (int v : batch) *sum += v;
            // More may be queued than one batch took: look again without waiting.
            if (a.size() > 0 || b.size() > 0) wake->notify();
            if (a.is_closed() && b.is_closed() && a.size() == 0 && b.size() == 0) co_return;
        }
    }(rx_a, rx_b, wake, &sum));
    auto produce = [](Channel<int>::Sender tx) {
        for (int i = 1; i <= kItems; ++i) {
            while (tx.try_send(i) == TrySend::Full) std::this_thread::yield();
        }
    };
    std::thread pa(produce, std::move(tx_a));
    std::thread pb(produce, std::move(tx_b));
    pa.join();
    pb.join();
    ASSERT_TRUE(rt.block_on(consumer.join_for(10s)));
    EXPECT_EQ(sum, 2L * kItems * (kItems + 1) / 2);
}

TEST(Notify, NamingItWhileItemsAreQueuedWakesAtOnce) {
    Runtime rt(1);
    auto [tx, rx] = Channel<int>::create(4);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    auto wake = std::make_shared<Notify>();
    rx.notify_on_send(wake);
    EXPECT_TRUE(rt.block_on([](std::shared_ptr<Notify> wake) -> asio::awaitable<bool> {
        co_await wake->wait();
        co_return true;
    }(wake)));
    // Unnamed again: sends no longer notify it.
    rx.notify_on_send(nullptr);
    ASSERT_EQ(tx.try_send(2), TrySend::Sent);
    auto waiter = rt.spawn([](std::shared_ptr<Notify> wake) -> asio::awaitable<void> { co_await wake->wait(); }(wake));
    rt.block_on(noop());
    EXPECT_FALSE(waiter.is_finished());
    waiter.abort();
    EXPECT_TRUE(rt.block_on(waiter.join_for(2s)));
}

}  // namespace
}  // namespace quenlo::runtime
