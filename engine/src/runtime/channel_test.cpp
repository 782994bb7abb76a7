#include "runtime/channel.hpp"

#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task_group.hpp"
#include "test_support/noop.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A scripted conversation with one channel, run on the test thread.
struct TrySendOp {
    int value;
    TrySend expected;
};
struct TryRecvOp {
    std::expected<int, TryReceiveError> expected;
};
struct CloseSenderOp {};
struct CloseReceiverOp {};
struct CloseIfEmptyOp {
    bool expected;
};
struct DropSendersOp {};
using Op = std::variant<TrySendOp, TryRecvOp, CloseSenderOp, CloseReceiverOp, CloseIfEmptyOp, DropSendersOp>;

struct Script {
    const char* name;
    std::size_t capacity;
    std::vector<Op> ops;
};

const auto kNothingQueued = std::unexpected(TryReceiveError::Empty);
const auto kChannelClosed = std::unexpected(TryReceiveError::Closed);

TEST(Channel, BoundsTheBytesQueuedAsWellAsTheCount) {
    using Strings = Channel<std::string>;
    auto budget = std::make_shared<ByteBudget>(150);
    // At most 100 bytes each; what each holds past 40 bytes comes from the budget.
    const Strings::ByteBound bound{[](const std::string& s) { return s.size(); }, 100, budget, 40};
    auto [tx2, rx2] = Strings::create(10, bound);
    {
        auto [tx, rx] = Strings::create(10, bound);
        EXPECT_EQ(tx.try_send(std::string(60, 'a')), TrySend::Sent);
        EXPECT_FALSE(rx.take_refused());
        EXPECT_EQ(tx.try_send(std::string(50, 'b')), TrySend::Full) << "110 bytes";
        EXPECT_TRUE(rx.take_refused()) << "the sender may have put it elsewhere";
        EXPECT_FALSE(rx.take_refused());
        EXPECT_EQ(tx.try_send(std::string(40, 'c')), TrySend::Sent);
        EXPECT_EQ(budget->used(), 60u);
        EXPECT_EQ(tx2.try_send(std::string(190, 'd')), TrySend::Sent) << "an empty channel takes any item";
        EXPECT_EQ(budget->used(), 210u);
        EXPECT_EQ(tx2.try_send(std::string(1, 'e')), TrySend::Full);
        EXPECT_EQ(rx2.try_receive().value().size(), 190u);
        EXPECT_EQ(budget->used(), 60u);
        EXPECT_EQ(tx2.try_send(std::string(90, 'f')), TrySend::Sent);
        EXPECT_EQ(tx2.try_send(std::string(10, 'g')), TrySend::Sent);
        EXPECT_EQ(budget->used(), 120u);

        // Past the capacity: up to twice the byte limit, while the budget lasts.
        EXPECT_EQ(tx.push_past_capacity(std::string(50, 'h')), TrySend::Full) << "the budget is spent";
        EXPECT_EQ(rx.try_receive().value().size(), 60u);
        EXPECT_EQ(budget->used(), 60u);
        EXPECT_EQ(tx.push_past_capacity(std::string(70, 'i')), TrySend::Sent);
        EXPECT_EQ(tx.try_send(std::string(1, 'j')), TrySend::Full);
        EXPECT_EQ(budget->used(), 130u);
        EXPECT_EQ(tx.backlog(), 2u);
    }
    EXPECT_EQ(budget->used(), 60u) << "a channel gone gives its share back";
}

TEST(Channel, ScriptedTrySendAndTryReceive) {
    const Script scripts[] = {
        {"full refuses, a receive makes room",
         2,
         {TrySendOp{1, TrySend::Sent}, TrySendOp{2, TrySend::Sent}, TrySendOp{3, TrySend::Full}, TryRecvOp{1},
          TrySendOp{3, TrySend::Sent}, TrySendOp{4, TrySend::Full}, TryRecvOp{2}, TryRecvOp{3},
          TryRecvOp{kNothingQueued}}},
        {"capacity 0 holds one item", 0, {TrySendOp{1, TrySend::Sent}, TrySendOp{2, TrySend::Full}, TryRecvOp{1}}},
        {"sender close keeps queued items, then ends",
         4,
         {TrySendOp{1, TrySend::Sent}, TrySendOp{2, TrySend::Sent}, CloseSenderOp{}, TrySendOp{3, TrySend::Closed},
          TryRecvOp{1}, TryRecvOp{2}, TryRecvOp{kChannelClosed}}},
        {"receiver close refuses sends, queued items stay",
         4,
         {TrySendOp{7, TrySend::Sent}, CloseReceiverOp{}, TrySendOp{8, TrySend::Closed}, TryRecvOp{7},
          TryRecvOp{kChannelClosed}}},
        {"close-if-empty refuses while items wait, then closes",
         4,
         {TrySendOp{1, TrySend::Sent}, CloseIfEmptyOp{false}, TrySendOp{2, TrySend::Sent}, TryRecvOp{1}, TryRecvOp{2},
          CloseIfEmptyOp{true}, TrySendOp{3, TrySend::Closed}, TryRecvOp{kChannelClosed}}},
        {"dropping every sender closes after the queue",
         4,
         {TrySendOp{5, TrySend::Sent}, DropSendersOp{}, TryRecvOp{5}, TryRecvOp{kChannelClosed}}},
        {"ring wraps around in order",
         3,
         {TrySendOp{1, TrySend::Sent}, TrySendOp{2, TrySend::Sent}, TryRecvOp{1}, TrySendOp{3, TrySend::Sent},
          TrySendOp{4, TrySend::Sent}, TryRecvOp{2}, TrySendOp{5, TrySend::Sent}, TryRecvOp{3}, TryRecvOp{4},
          TryRecvOp{5}, TryRecvOp{kNothingQueued}}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        auto [tx, rx] = Channel<int>::create(script.capacity);
        std::optional<Channel<int>::Sender> copy(tx);  // a second sender handle
        std::optional<Channel<int>::Sender> sender(std::move(tx));
        for (std::size_t i = 0; i < script.ops.size(); ++i) {
            SCOPED_TRACE(i);
            std::visit(
                [&](const auto& op) {
                    using T = std::decay_t<decltype(op)>;
                    if constexpr (std::is_same_v<T, TrySendOp>) {
                        EXPECT_EQ(copy->try_send(op.value), op.expected);
                    } else if constexpr (std::is_same_v<T, TryRecvOp>) {
                        EXPECT_EQ(rx.try_receive(), op.expected);
                    } else if constexpr (std::is_same_v<T, CloseSenderOp>) {
                        sender->close();
                    } else if constexpr (std::is_same_v<T, CloseReceiverOp>) {
                        rx.close();
                    } else if constexpr (std::is_same_v<T, CloseIfEmptyOp>) {
                        EXPECT_EQ(rx.close_if_empty(), op.expected);
                    } else {
                        sender.reset();
                        EXPECT_FALSE(rx.is_closed());  // one sender handle is left
                        copy.reset();
                    }
                },
                script.ops[i]);
        }
    }
}

TEST(Channel, RefusedTrySendKeepsTheValue) {
    auto [tx, rx] = Channel<std::unique_ptr<std::string>>::create(1);
    auto first = std::make_unique<std::string>("first");
    auto second = std::make_unique<std::string>("second");
    ASSERT_EQ(tx.try_send(std::move(first)), TrySend::Sent);
    EXPECT_EQ(first, nullptr);
    ASSERT_EQ(tx.try_send(std::move(second)), TrySend::Full);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, "second");
    rx.close();
    ASSERT_EQ(tx.try_send(std::move(second)), TrySend::Closed);
    EXPECT_NE(second, nullptr);
}

// The sending end made later from the receiver: open until then, and closed
// once the last one made goes, with what was queued still receivable.
TEST(Channel, AReceiverMadeAloneStaysOpenUntilItsLastSenderGoes) {
    auto rx = Channel<int>::create_receiver(4);
    EXPECT_FALSE(rx.is_closed());
    {
        auto tx = rx.sender();
        auto copy = tx;
        ASSERT_EQ(tx.try_send(1), TrySend::Sent);
        { const auto dropped = std::move(tx); }
        EXPECT_FALSE(rx.is_closed()) << "a copy still sends";
        ASSERT_EQ(copy.try_send(2), TrySend::Sent);
    }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::Closed));
}

TEST(Channel, TryReceiveManyTakesAtMostMaxInOrder) {
    auto [tx, rx] = Channel<int>::create(8);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
    std::vector<int> batch{0};
    EXPECT_EQ(rx.try_receive_many(batch, 3), 3u);
    EXPECT_EQ(batch, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(rx.try_receive_many(batch, 10), 2u);
    EXPECT_EQ(batch, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(rx.try_receive_many(batch, 10), 0u);
    EXPECT_EQ(tx.size(), 0u);
}

// A batch is taken a few items per hold of the lock: one larger than that
// still comes whole and in order, and every item taken gives its bytes back.
TEST(Channel, ABatchOfManyTakesComesWholeAndFreesItsBytes) {
    Channel<int>::ByteBound bound;
    bound.weigh = [](const int&) { return std::size_t{1}; };
    bound.limit = 300;
    auto [tx, rx] = Channel<int>::create(1000, bound);
    const int taken = static_cast<int>(Channel<int>::kTakenPerLock) * 3 + 7;
    for (int i = 0; i < 300; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
    EXPECT_EQ(tx.try_send(300), TrySend::Full) << "full by bytes";
    std::vector<int> batch;
    ASSERT_EQ(rx.try_receive_many(batch, static_cast<std::size_t>(taken)), static_cast<std::size_t>(taken));
    for (int i = 0; i < taken; ++i) ASSERT_EQ(batch[static_cast<std::size_t>(i)], i);
    for (int i = 300; i < 300 + taken; ++i) ASSERT_EQ(tx.try_send(int{i}), TrySend::Sent) << i;
    EXPECT_EQ(tx.try_send(-1), TrySend::Full);
    batch.clear();
    EXPECT_EQ(rx.try_receive_many(batch, 1000), 300u);
    for (std::size_t i = 0; i < batch.size(); ++i) ASSERT_EQ(batch[i], taken + static_cast<int>(i));
}

// A take limited to a few items of one kind (here the odd ones) stops
// before the next of them; everything else comes as it would, in order, and
// what stays queued keeps holding held sends back.
TEST(Channel, ALimitedTakeLeavesTheItemsPastItsLimitQueuedAndCounted) {
    const auto odd = [](const int& v) { return v % 2 != 0; };
    struct Case {
        std::vector<int> queued;
        std::size_t max;
        std::size_t most_odd;
        std::vector<int> taken;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2, 3, 4, 5, 6}, 10, 2, {0, 1, 2, 3, 4}},  // stops before the third odd one
        {{1, 2, 4}, 10, 0, {}},                           // a limited item first, no room: nothing
        {{0, 2, 1, 4}, 10, 0, {0, 2}},                    // others before it still come
        {{0, 2, 4, 6}, 3, 0, {0, 2, 4}},                  // none limited: max alone bounds the take
        {{1, 3, 5}, 10, 5, {1, 3, 5}},                    // a limit above what is queued
    };
    for (const Case& c : cases) {
        auto [tx, rx] = Channel<int>::create(16);
        for (int v : c.queued) ASSERT_EQ(tx.try_send(int{v}), TrySend::Sent);
        std::vector<int> got;
        EXPECT_EQ(rx.try_receive_many(got, c.max, c.most_odd, +odd), c.taken.size());
        EXPECT_EQ(got, c.taken);
        EXPECT_EQ(rx.size(), c.queued.size() - c.taken.size());
    }

    // Items past the limit are never taken out of the hold.
    auto [tx, rx] = Channel<int>::create(16, {}, 4);
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(tx.try_send_held(int{i}), TrySend::Sent);
    std::vector<int> got;
    EXPECT_EQ(rx.try_receive_many(got, 16, 0, +odd), 0u);
    EXPECT_FALSE(tx.drained());
    EXPECT_EQ(tx.try_send_held(5), TrySend::Full);
    EXPECT_EQ(rx.try_receive_many(got, 16, 1, +odd), 2u);  // 1, 2; 3 waits
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(tx.drained());
}

TEST(Channel, ReceiverWakesForSendFromAnotherThreadAndEndsAfterClose) {
    Runtime rt(2);
    auto [tx, rx] = Channel<int>::create(4);
    std::vector<int> got;
    auto consumer = rt.spawn([](Channel<int>::Receiver rx, std::vector<int>* got) -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got->push_back(*v);
    }(std::move(rx), &got));
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 3; ++i) {
            while (tx.try_send(i) == TrySend::Full) std::this_thread::yield();
        }
    });  // the thread's sender is the last one: its end closes the channel
    producer.join();
    ASSERT_TRUE(rt.block_on(consumer.join_for(2s)));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

using test_support::noop;

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
    Runtime rt(1);
    auto [tx, rx] = Channel<int>::create(1);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    std::atomic<bool> sent{false};
    auto producer = rt.spawn([](Channel<int>::Sender tx, std::atomic<bool>* sent) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await tx.send(2));
        *sent = true;
    }(tx, &sent));
    rt.block_on(noop());  // one worker: the producer has suspended by now
    EXPECT_FALSE(producer.is_finished());  // no room: the send waits
    EXPECT_FALSE(sent);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_TRUE(rt.block_on(producer.join_for(2s)));
    EXPECT_EQ(rx.try_receive(), 2);
}

TEST(Channel, WaitingSendFailsWhenReceiverGoes) {
    Runtime rt(1);
    auto [tx, rx] = Channel<int>::create(1);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    std::atomic<int> result{-1};
    auto producer = rt.spawn([](Channel<int>::Sender tx, std::atomic<int>* result) -> asio::awaitable<void> {
        *result = co_await tx.send(2) ? 1 : 0;
    }(tx, &result));
    rt.block_on(noop());
    EXPECT_FALSE(producer.is_finished());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(rt.block_on(producer.join_for(2s)));
    EXPECT_EQ(result, 0);
}

// A producer that pushed past a full channel waits until half the capacity
// is left; the receiver still gets every item, in order, and closing ends the wait.
TEST(Channel, PushPastCapacityThenWaitUntilDrained) {
    Runtime rt(1);
    auto [tx, rx] = Channel<int>::create(4);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
    EXPECT_EQ(tx.try_send(4), TrySend::Full);
    ASSERT_EQ(tx.push_past_capacity(4), TrySend::Sent);
    EXPECT_EQ(tx.size(), 5u);
    EXPECT_FALSE(tx.drained());

    auto waiter = rt.spawn([](Channel<int>::Sender tx) -> asio::awaitable<void> { co_await tx.wait_drained(); }(tx));
    rt.block_on(noop());
    std::vector<int> got;
    rx.try_receive_many(got, 2);  // 3 left: above half of 4
    rt.block_on(noop());
    EXPECT_FALSE(waiter.is_finished());
    rx.try_receive_many(got, 1);  // 2 left
    EXPECT_TRUE(rt.block_on(waiter.join_for(2s)));
    EXPECT_TRUE(tx.drained());
    rx.try_receive_many(got, 10);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));

    for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.push_past_capacity(int{i}), TrySend::Sent);
    auto closed = rt.spawn([](Channel<int>::Sender tx) -> asio::awaitable<void> { co_await tx.wait_drained(); }(tx));
    rt.block_on(noop());
    EXPECT_FALSE(closed.is_finished());
    rx.close();
    EXPECT_TRUE(rt.block_on(closed.join_for(2s)));
    EXPECT_EQ(tx.push_past_capacity(9), TrySend::Closed);
}

// A hold below the capacity: held sends stop at the hold and the drain waits
// for half of it, while plain sends still fill the capacity.
TEST(Channel, HoldStopsHeldSendsBelowTheCapacity) {
    Runtime rt(1);
    auto [tx, rx] = Channel<int>::create(8, {}, 4);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send_held(int{i}), TrySend::Sent);
    int refused = 4;
    EXPECT_EQ(tx.try_send_held(std::move(refused)), TrySend::Full);
    EXPECT_EQ(refused, 4);  // kept for the caller
    EXPECT_TRUE(rx.take_refused());
    ASSERT_EQ(tx.push_past_capacity(4), TrySend::Sent);
    for (int i = 5; i < 8; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
    EXPECT_EQ(tx.try_send(8), TrySend::Full);
    EXPECT_FALSE(tx.drained());

    auto waiter = rt.spawn([](Channel<int>::Sender tx) -> asio::awaitable<void> { co_await tx.wait_drained(); }(tx));
    std::vector<int> got;
    rx.try_receive_many(got, 5);  // 3 left: above half the hold
    rt.block_on(noop());
    EXPECT_FALSE(waiter.is_finished());
    rx.try_receive_many(got, 1);  // 2 left
    EXPECT_TRUE(rt.block_on(waiter.join_for(2s)));
    EXPECT_TRUE(tx.drained());
    EXPECT_EQ(tx.try_send_held(8), TrySend::Sent);

    // A hold above the capacity is the capacity.
    auto [small_tx, small_rx] = Channel<int>::create(2, {}, 100);
    ASSERT_EQ(small_tx.try_send_held(1), TrySend::Sent);
    ASSERT_EQ(small_tx.try_send_held(2), TrySend::Sent);
    EXPECT_EQ(small_tx.try_send_held(3), TrySend::Full);
}

// A hold shared by two channels: what each holds past its own two counted
// items counts against four for both; once they are spent, held sends stop
// in a channel that holds its own, never in one below it, and the drain
// waits for that channel's own half or for half the shared limit.
TEST(Channel, ASharedHoldBoundsTheHeldItemsOfAllChannelsTogether) {
    Runtime rt(1);
    using Ints = Channel<int>;
    // Negative items do not count, as unacknowledged messages do not.
    auto shared = std::make_shared<Ints::SharedHold>(4, 2, [](const int& v) { return v >= 0; });
    auto [a, a_rx] = Ints::create(100, {}, 100, shared);
    auto [b, b_rx] = Ints::create(100, {}, 100, shared);

    for (int i = 0; i < 6; ++i) ASSERT_EQ(a.try_send_held(int{i}), TrySend::Sent);
    EXPECT_EQ(shared->budget.used(), 4u) << "six held, two of them a's own";
    int refused = 6;
    EXPECT_EQ(a.try_send_held(std::move(refused)), TrySend::Full);
    EXPECT_EQ(refused, 6);
    EXPECT_TRUE(a_rx.take_refused());
    EXPECT_EQ(a.try_send_held(-1), TrySend::Sent) << "an item the hold does not count";
    EXPECT_EQ(b.try_send_held(10), TrySend::Sent) << "below its own";
    EXPECT_EQ(b.try_send_held(11), TrySend::Sent);
    EXPECT_EQ(b.try_send_held(12), TrySend::Full);
    EXPECT_EQ(shared->budget.used(), 4u);
    ASSERT_EQ(a.push_past_capacity(6), TrySend::Sent);
    EXPECT_EQ(shared->budget.used(), 5u);
    EXPECT_FALSE(a.drained());
    EXPECT_FALSE(b.drained());

    // a: 0..5, -1, 6 queued. Down to two of the shared four releases it.
    auto a_waiter = rt.spawn([](Ints::Sender tx) -> asio::awaitable<void> { co_await tx.wait_drained(); }(a));
    rt.block_on(noop());
    std::vector<int> got;
    a_rx.try_receive_many(got, 2);
    rt.block_on(noop());
    EXPECT_FALSE(a_waiter.is_finished()) << "three of the shared four";
    a_rx.try_receive_many(got, 1);
    EXPECT_EQ(shared->budget.used(), 2u);
    EXPECT_TRUE(rt.block_on(a_waiter.join_for(2s)));
    EXPECT_TRUE(a.drained());
    EXPECT_TRUE(b.drained());

    // b alone at its own, a past its own: b's drain comes at its own half.
    for (int i = 7; i < 10; ++i) ASSERT_EQ(a.push_past_capacity(int{i}), TrySend::Sent);
    EXPECT_EQ(shared->budget.used(), 5u);
    auto b_waiter = rt.spawn([](Ints::Sender tx) -> asio::awaitable<void> { co_await tx.wait_drained(); }(b));
    rt.block_on(noop());
    EXPECT_FALSE(b_waiter.is_finished());
    b_rx.try_receive_many(got, 1);
    EXPECT_TRUE(rt.block_on(b_waiter.join_for(2s)));

    // What a channel still holds is given back when it goes.
    { auto gone = std::move(a_rx); }
    a = b;  // a's channel goes with its last end
    EXPECT_EQ(shared->budget.used(), 0u);
    got.clear();
    b_rx.try_receive_many(got, 10);
    EXPECT_EQ(got, std::vector<int>{11});
}

// Producers on plain threads (try_send, retrying when full) and on the runtime
// (send, waiting for room) against one batching consumer: every item arrives
// exactly once and each producer's items arrive in its order.
TEST(Channel, ManyProducersLoseNothing) {
    constexpr int kThreads = 3;
    constexpr int kTasks = 3;
    constexpr int kPerProducer = 4000;
    Runtime rt(4);
    auto [tx, rx] = Channel<std::pair<int, int>>::create(16);

    std::vector<int> next(kThreads + kTasks, 0);
    std::atomic<bool> in_order{true};
    std::size_t batches = 0;
    auto consumer = rt.spawn([](Channel<std::pair<int, int>>::Receiver rx, std::vector<int>* next,
                                std::atomic<bool>* in_order, std::size_t* batches) -> asio::awaitable<void> {
        std::vector<std::pair<int, int>> batch;
        while (co_await rx.wait_ready()) {
            batch.clear();
            rx.try_receive_many(batch, 8);
            ++*batches;
            for (auto [producer, seq] : batch) {
                if ((*next)[producer] != seq) *in_order = false;
                (*next)[producer] = seq + 1;
            }
        }
    }(std::move(rx), &next, &in_order, &batches));

    TaskGroup senders;
    for (int p = kThreads; p < kThreads + kTasks; ++p) {
        senders.add(rt.spawn([](Channel<std::pair<int, int>>::Sender tx, int p) -> asio::awaitable<void> {
            for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
        }(tx, p)));
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; ++p) {
        threads.emplace_back([tx, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                while (tx.try_send({p, i}) == TrySend::Full) std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(rt.block_on(senders.join_all(5s)));
    { auto last = std::move(tx); }  // closes: the consumer ends after the queue
    ASSERT_TRUE(rt.block_on(consumer.join_for(5s)));
    EXPECT_TRUE(in_order);
    for (int p = 0; p < kThreads + kTasks; ++p) EXPECT_EQ(next[p], kPerProducer) << "producer " << p;
    EXPECT_GT(batches, 0u);
}

// A receive aborted at the moment an item arrives either returns the item or
// leaves it for the other receiver, which is then woken for it.
TEST(Channel, AbortRacingASendNeverLosesTheItem) {
    Runtime rt(4);
    std::size_t aborted_first = 0;
    for (int round = 0; round < 100; ++round) {
        auto [tx, rx] = Channel<int>::create(4);
        auto rx_shared = std::make_shared<Channel<int>::Receiver>(std::move(rx));
        std::atomic<int> got_first{-1};
        std::atomic<int> got_second{-1};
        auto receive_into = [](std::shared_ptr<Channel<int>::Receiver> rx, std::atomic<int>* out) -> asio::awaitable<void> {
            if (auto v = co_await rx->receive()) *out = *v;
        };
        auto first = rt.spawn(receive_into(rx_shared, &got_first));
        auto second = rt.spawn(receive_into(rx_shared, &got_second));

        std::thread sender([&tx] { EXPECT_EQ(tx.try_send(42), TrySend::Sent); });
        first.abort();
        sender.join();
        ASSERT_TRUE(rt.block_on(first.join_for(2s)));
        if (got_first == 42) {
            EXPECT_EQ(tx.try_send(43), TrySend::Sent);  // releases the second receiver
        } else {
            ++aborted_first;
        }
        ASSERT_TRUE(rt.block_on(second.join_for(2s))) << "round " << round << ": a wake was lost";
        EXPECT_EQ(got_second, got_first == 42 ? 43 : 42);
        EXPECT_EQ(rx_shared->try_receive(), kNothingQueued);
    }
    EXPECT_GT(aborted_first, 0u);
}

// A receiver woken for an item but destroyed before it could take it (its
// runtime went away) hands the wake on to the next receiver.
TEST(Channel, WakeOfADestroyedReceiverPassesToTheNext) {
    auto [tx, rx] = Channel<int>::create(4);
    auto shared_rx = std::make_shared<Channel<int>::Receiver>(std::move(rx));
    std::atomic<int> got_doomed{-1};
    std::atomic<int> got_survivor{-1};
    auto receive_into = [](std::shared_ptr<Channel<int>::Receiver> rx, std::atomic<int>* out,
                           ShutdownSignal parked) -> asio::awaitable<void> {
        parked.trigger();
        if (auto v = co_await rx->receive()) *out = *v;
    };
    Runtime survivor_rt(1);
    auto doomed_rt = std::make_unique<Runtime>(1);
    ShutdownSignal doomed_parked;
    doomed_rt->spawn(receive_into(shared_rx, &got_doomed, doomed_parked));
    survivor_rt.block_on(doomed_parked.wait());
    // The doomed receiver is parked first in line (its only worker suspended it
    // before running anything else), so the wake goes to it.
    doomed_rt->block_on(noop());
    ShutdownSignal survivor_parked;
    auto survivor = survivor_rt.spawn(receive_into(shared_rx, &got_survivor, survivor_parked));
    survivor_rt.block_on(survivor_parked.wait());
    survivor_rt.block_on(noop());  // parked behind the doomed one
    EXPECT_FALSE(survivor.is_finished());

    doomed_rt->stop();
    doomed_rt->join();
    ASSERT_EQ(tx.try_send(5), TrySend::Sent);  // wakes the doomed receiver, which never runs
    doomed_rt.reset();                         // its frame is destroyed with the wake unused
    ASSERT_TRUE(survivor_rt.block_on(survivor.join_for(2s)));
    EXPECT_EQ(got_survivor, 5);
    EXPECT_EQ(got_doomed, -1);
}

TEST(Channel, WaitReadyTakesNothing) {
    Runtime rt(2);
    auto [tx, rx] = Channel<int>::create(2);
    auto waiter = rt.spawn([](Channel<int>::Receiver& rx) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await rx.wait_ready());
        EXPECT_TRUE(co_await rx.wait_ready());  // still ready: nothing was taken
    }(rx));
    EXPECT_EQ(tx.try_send(9), TrySend::Sent);
    ASSERT_TRUE(rt.block_on(waiter.join_for(2s)));
    EXPECT_EQ(rx.try_receive(), 9);
    tx.close();
    EXPECT_FALSE(rt.block_on(rx.wait_ready()));
}

}  // namespace
}  // namespace quenlo::runtime
