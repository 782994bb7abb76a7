// What a client can make the broker hold in memory: a subscriber that stops
// reading, or a session that stays away, may cost the broker about what it
// is sent up to its bounds, never a multiple of it. Each case sends a bounded
// workload over loopback; the broker's own count of the bytes its channels
// and queues hold must stay within their bounds, and the process's live heap,
// before and after, shows that nothing else grew in their place.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/client_handler/loopback_acceptor.hpp"
#include "broker/client_handler/raw_client.hpp"
#include "test_support/live_heap.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using codec::ProtocolVersion;
using codec::QoS;

constexpr std::size_t kMiB = 1024 * 1024;

using test_support::live_heap_bytes;

std::size_t growth_since(std::size_t before) {
    const std::size_t now = live_heap_bytes();
    return now > before ? now - before : 0;
}

struct Loopback {
    explicit Loopback(std::function<void(test::TestBroker&)> tune = {}) {
        if (tune) tune(broker);
    }
    ~Loopback() { broker.ctx.shutdown.trigger(); }
    std::uint16_t port() const { return acceptor->port(); }
    bool wait_subscribed(const std::string& id) {
        for (int i = 0; i < 200 && broker.ctx.router->client_subscription_count(id) == 0; ++i)
            std::this_thread::sleep_for(25ms);
        return broker.ctx.router->client_subscription_count(id) > 0;
    }

    test::TestBroker broker;
    std::unique_ptr<test::LoopbackAcceptor> acceptor = std::make_unique<test::LoopbackAcceptor>(broker);
};

// A small message read in the same block as a large one that nobody takes
// must not keep that block alive while it waits for a stalled subscriber:
// neither a block grown for a large packet nor a standard one.
TEST(MemoryAmplificationTest, SmallMessagesDoNotPinTheReadBlocksTheyCameIn) {
    struct Case {
        const char* name;
        std::size_t big;  // the message nobody takes, read after each small one
        int pairs;
    };
    const Case cases[] = {
        {"blocks grown for 1 MiB packets", kMiB, 150},
        {"standard blocks", 60 * 1024, 1000},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The channel's byte bound is lifted: only what each message keeps alive counts here.
        Loopback b([](test::TestBroker& broker) { broker.ctx.channel_bytes.limit = std::size_t{1} << 30; });
        test::RawClient stalled(b.port(), "stalled", true, 4096);
        stalled.subscribe("small/#", QoS::AtMostOnce);
        ASSERT_TRUE(b.wait_subscribed("stalled"));
        test::RawClient publisher(b.port(), "publisher");
        // Enough to fill what the sockets buffer: the subscriber's channel backs up.
        for (int i = 0; i < 240; ++i) publisher.publish("small/fill", 64 * 1024);
        publisher.publish("sync", 0);
        std::this_thread::sleep_for(300ms);

        const std::size_t before = live_heap_bytes();
        for (int i = 0; i < tc.pairs; ++i) {
            publisher.publish("small/x", 2048);
            publisher.publish("big/x", tc.big);  // no subscriber
        }
        // A QoS 1 round trip: everything before it has been routed.
        publisher.publish("sync", 1, QoS::AtLeastOnce, 9);
        publisher.read(4);
        const std::size_t grown = growth_since(before);
        // The small messages are 2 MiB at most; the blocks they came in 60 MiB and more.
        EXPECT_LT(grown, 48 * kMiB) << "the heap grew by " << grown / kMiB << " MiB";
        stalled.close();
    }
}

// A subscriber that stops reading makes the broker hold at most its
// channel's byte bound of what it is sent.
TEST(MemoryAmplificationTest, AStalledSubscribersChannelIsBoundedInBytes) {
    // Every byte any channel holds is counted here.
    const auto held = std::make_shared<runtime::ByteBudget>(SIZE_MAX);
    Loopback b([&](test::TestBroker& broker) {
        broker.ctx.channel_bytes.shared = held;
        broker.ctx.channel_bytes.own = 0;
    });
    test::RawClient stalled(b.port(), "stalled", true, 4096);
    stalled.subscribe("t/#", QoS::AtMostOnce);
    ASSERT_TRUE(b.wait_subscribed("stalled"));
    test::RawClient publisher(b.port(), "publisher");
    const std::size_t before = live_heap_bytes();
    for (int i = 0; i < 1200; ++i) publisher.publish("t/x", 64 * 1024);  // 75 MiB
    publisher.publish("sync", 1, QoS::AtLeastOnce, 9);
    publisher.read(4);
    EXPECT_LE(held->used(), kChannelBytes);
    EXPECT_GT(held->used(), kChannelBytes / 2) << "the channel filled up to its bound";
    const std::size_t grown = growth_since(before);
    EXPECT_LT(grown, 32 * kMiB) << "the heap grew by " << grown / kMiB << " MiB";
    stalled.close();
}

// A session that stays away gets an offline queue bounded in bytes, not only
// in messages.
TEST(MemoryAmplificationTest, AnOfflineQueueIsBoundedInBytes) {
    Loopback b;
    {
        test::RawClient away(b.port(), "away", false);
        away.subscribe("q/#", QoS::AtLeastOnce);
        away.close();
    }
    for (int i = 0; i < 200 && b.broker.ctx.router->is_connected("away"); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_FALSE(b.broker.ctx.router->is_connected("away"));
    test::RawClient publisher(b.port(), "publisher");
    const std::size_t before = live_heap_bytes();
    constexpr int kMessages = 4000;  // of 16 KiB: 62 MiB
    for (int i = 0; i < kMessages; ++i) publisher.publish("q/x", 16 * 1024, QoS::AtLeastOnce, 1 + i % 60000);
    publisher.read(4 * kMessages);  // every PUBACK: everything has been queued
    const storage::MemoryBackend& queues = *b.broker.ctx.storage->memory();
    const std::size_t bound = storage::QueueBytes{}.per_client;
    EXPECT_LE(queues.queued_bytes_in_all(), bound);
    EXPECT_GT(queues.queued_bytes_in_all(), bound - 32 * 1024) << "the queue filled up to its bound";
    EXPECT_EQ(queues.get_queued_messages("away").size(), bound / (16 * 1024 + 3 + 4));
    const std::size_t grown = growth_since(before);
    EXPECT_LT(grown, 24 * kMiB) << "the heap grew by " << grown / kMiB << " MiB";
}

}  // namespace
}  // namespace quenlo::broker::client_handler
