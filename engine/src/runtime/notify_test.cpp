// Notifiers on plain threads against a waiting coroutine or an armed callback.

#include "runtime/notify.hpp"

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "test_support/noop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::noop;

struct TwoChannels {
    Channel<int>::Sender tx_a;
    Channel<int>::Receiver rx_a;
    Channel<int>::Sender tx_b;
    Channel<int>::Receiver rx_b;
    std::shared_ptr<Notify> wake;  // named to both receivers
};

TwoChannels two_channels_one_notify() {
    auto [tx_a, rx_a] = Channel<int>::create(64);
    auto [tx_b, rx_b] = Channel<int>::create(64);
    auto wake = std::make_shared<Notify>();
    rx_a.notify_on_send(wake);
    rx_b.notify_on_send(wake);
    return {std::move(tx_a), std::move(rx_a), std::move(tx_b), std::move(rx_b), std::move(wake)};
}

// Sends 1..items into each channel, from a plain thread of its own.
void feed_from_two_threads(Channel<int>::Sender a, Channel<int>::Sender b, int items) {
    auto produce = [items](Channel<int>::Sender tx) {
        for (int i = 1; i <= items; ++i) {
            while (tx.try_send(i) == TrySend::Full) std::this_thread::yield();
        }
    };
    std::thread pa(produce, std::move(a));
    std::thread pb(produce, std::move(b));
    pa.join();
    pb.join();
}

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
    auto [tx_a, rx_a, tx_b, rx_b, wake] = two_channels_one_notify();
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
    feed_from_two_threads(std::move(tx_a), std::move(tx_b), kItems);
    ASSERT_TRUE(rt.block_on(consumer.join_for(10s)));
    EXPECT_EQ(sum, 2L * kItems * (kItems + 1) / 2);
}

// The same inputs served without a coroutine: each wake posts a turn, which
// takes what is queued and arms the callback again, or takes again when a
// notify came meanwhile. Nothing is lost, and no turn overlaps another.
TEST(Notify, AnArmedCallbackLosesNoItemAndNoEnd) {
    constexpr int kItems = 20000;
    Runtime rt(2);
    auto [tx_a, rx_a, tx_b, rx_b, wake] = two_channels_one_notify();

    struct Consumer {
        Channel<int>::Receiver a, b;
        std::shared_ptr<Notify> wake;
        asio::any_io_executor ex;
        long sum = 0;
        std::atomic<int> in_turn{0};
        std::promise<long> ended;

        void turn() {
            EXPECT_EQ(in_turn.fetch_add(1), 0) << "turns overlap";
            std::vector<int> batch;
            for (;;) {
                batch.clear();
                a.try_receive_many(batch, 16);
                b.try_receive_many(batch, 16);
                for (int v : batch) sum += v;
                if (a.is_closed() && b.is_closed() && a.size() == 0 && b.size() == 0) {
                    in_turn.fetch_sub(1);
                    ended.set_value(sum);
                    return;
                }
                if (a.size() > 0 || b.size() > 0) continue;
                if (wake->arm([this] { asio::post(ex, [this] { turn(); }); })) break;
            }
            in_turn.fetch_sub(1);
        }
    };
    Consumer consumer{std::move(rx_a), std::move(rx_b), wake, rt.context().get_executor()};
    auto ended = consumer.ended.get_future();
    asio::post(consumer.ex, [&consumer] { consumer.turn(); });
    feed_from_two_threads(std::move(tx_a), std::move(tx_b), kItems);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), 2L * kItems * (kItems + 1) / 2);
}

TEST(Notify, ArmingAfterANotifyTakesTheLatchInstead) {
    Notify wake;
    int calls = 0;
    wake.notify();
    EXPECT_FALSE(wake.arm([&] { ++calls; })) << "latched: nothing is armed";
    wake.notify();  // the latch again, since nothing was armed
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(wake.arm([&] { ++calls; }));
    EXPECT_TRUE(wake.arm([&] { ++calls; }));
    wake.notify();
    wake.notify();  // the callback was called once and is gone: this one latches
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(wake.arm([&] { ++calls; }));
}

// A callback may work in place only when its own notifier said so: not when
// a plain notify() calls it from inside another callback's in-place work, and
// the outer callback's word holds again once the inner one has returned.
TEST(Notify, OnlyACallbackOfNotifyInPlaceIsWokenInPlace) {
    Notify outer;
    Notify inner;
    Notify nested_in_place;
    std::vector<std::pair<const char*, bool>> seen;
    ASSERT_TRUE(inner.arm([&] { seen.emplace_back("inner", Notify::woken_in_place()); }));
    ASSERT_TRUE(nested_in_place.arm([&] { seen.emplace_back("nested in place", Notify::woken_in_place()); }));
    ASSERT_TRUE(outer.arm([&] {
        seen.emplace_back("outer", Notify::woken_in_place());
        inner.notify();
        seen.emplace_back("outer after inner", Notify::woken_in_place());
        nested_in_place.notify_in_place();
    }));
    outer.notify_in_place();
    EXPECT_FALSE(Notify::woken_in_place()) << "outside any callback";

    const std::vector<std::pair<const char*, bool>> expected = {
        {"outer", true}, {"inner", false}, {"outer after inner", true}, {"nested in place", true}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_STREQ(seen[i].first, expected[i].first);
        EXPECT_EQ(seen[i].second, expected[i].second) << seen[i].first;
    }

    // A plain notify() calls its callback not in place.
    bool in_place = true;
    ASSERT_TRUE(outer.arm([&] { in_place = Notify::woken_in_place(); }));
    outer.notify();
    EXPECT_FALSE(in_place);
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
