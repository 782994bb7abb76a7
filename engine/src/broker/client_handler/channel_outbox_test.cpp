#include "broker/client_handler/channel_outbox.hpp"

#include <gtest/gtest.h>

#include "broker/router/message_router.hpp"

namespace quenlo::broker::client_handler {
namespace {

router::OutgoingMessage message(const char* topic) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    return router::OutgoingMessage::from_publish(p, codec::ProtocolVersion::V5);
}

TEST(ChannelOutbox, ReportsFullAndClosedAndKeepsTheUnsentMessage) {
    auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(1);
    ChannelOutbox outbox(tx, std::make_shared<ConnectionSignals>());
    auto first = message("first");
    auto second = message("second");
    EXPECT_EQ(outbox.try_send(first), router::SendResult::Sent);
    EXPECT_EQ(outbox.try_send(second), router::SendResult::Full);
    ASSERT_TRUE(second.body) << "a refused message stays with the caller";
    EXPECT_EQ(second.body->topic, "second");
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body->topic, "first");
    rx.close();
    EXPECT_EQ(outbox.try_send(second), router::SendResult::Closed);
    EXPECT_TRUE(second.body);
}

// A PUBLISH whose payload is cut from a block of `block` bytes, as a decoded
// one is cut from its read block.
codec::PublishPacket sliced(std::size_t block, std::size_t payload) {
    codec::PublishPacket p;
    p.topic = codec::SharedString("t");
    p.payload = codec::SharedBytes::copy_of(std::string(block, 'p')).slice(0, payload);
    return p;
}

router::OutgoingMessage sliced_message(std::size_t block, std::size_t payload) {
    return router::OutgoingMessage::from_publish(sliced(block, payload), codec::ProtocolVersion::V5);
}

TEST(ChannelOutbox, ABackedUpSubscriberRefusesMessagesThatPinAMuchLargerBlock) {
    auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(1000);
    ChannelOutbox outbox(tx, std::make_shared<ConnectionSignals>());
    for (std::size_t i = 0; i < kBackedUp; ++i) {
        auto m = sliced_message(64 * 1024, 100);
        ASSERT_EQ(outbox.try_send(m), router::SendResult::Sent) << "not backed up yet";
    }
    auto pinning = sliced_message(64 * 1024, 100);
    EXPECT_EQ(outbox.try_send(pinning), router::SendResult::Pinning);
    EXPECT_TRUE(pinning.body);
    auto near_its_size = sliced_message(300, 100);
    EXPECT_EQ(outbox.try_send(near_its_size), router::SendResult::Sent);
}

// What the router hands a subscriber: the bytes of the read block, or a copy
// of its own where the block would be kept alive for a small message.
TEST(ChannelOutbox, TheRouterCopiesOutOnlyWhatWouldPinAMuchLargerBlock) {
    struct Case {
        std::string name;
        std::size_t backlog;  // messages already waiting
        std::size_t block;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"a reading subscriber, a standard block", 0, 64 * 1024, false},
        {"a backed-up subscriber, a standard block", kBackedUp, 64 * 1024, true},
        {"a backed-up subscriber, a block near the message's size", kBackedUp, 2048, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        router::MessageRouter router;
        auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(1000);
        router.register_client("sub", std::make_shared<ChannelOutbox>(tx, std::make_shared<ConnectionSignals>()));
        router::SubscribeRequest request;
        request.client_id = "sub";
        request.filter = "t";
        ASSERT_TRUE(router.subscribe(request));
        for (std::size_t i = 0; i < tc.backlog; ++i) ASSERT_EQ(tx.try_send(message("t")), runtime::TrySend::Sent);

        const codec::PublishPacket publish = sliced(tc.block, 1000);
        (void)router.route(publish, std::nullopt, false);
        ASSERT_EQ(rx.size(), tc.backlog + 1);
        router::OutgoingMessage got;
        while (auto m = rx.try_receive()) got = std::move(*m);
        EXPECT_EQ(got.body->payload, publish.payload);
        EXPECT_EQ(!got.body->payload.shares_block_with(publish.payload), tc.copied);
    }
}

// QoS 1 and 2 copies hold their publisher back once the channel's hold is
// queued, and are queued all the same; QoS 0 copies fill the capacity and are
// dropped beyond it, naming nobody.
TEST(ChannelOutbox, AcknowledgedCopiesHoldThePublisherBackAtTheHold) {
    constexpr std::size_t kCapacity = 8;
    constexpr std::size_t kHold = 4;
    struct Case {
        codec::QoS qos;
        std::size_t routed;
        std::size_t queued;
        bool holds_publisher;
    };
    const std::vector<Case> cases = {
        {codec::QoS::AtMostOnce, kHold + 1, kHold + 1, false},
        {codec::QoS::AtMostOnce, kCapacity + 2, kCapacity, false},
        {codec::QoS::AtLeastOnce, kHold, kHold, false},
        {codec::QoS::AtLeastOnce, kHold + 1, kHold + 1, true},
        {codec::QoS::ExactlyOnce, kCapacity + 2, kCapacity + 2, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "QoS " << int(codec::qos_value(tc.qos)) << ", " << tc.routed << " routed");
        router::MessageRouter router;
        auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(kCapacity, {}, kHold);
        auto outbox = std::make_shared<ChannelOutbox>(tx, std::make_shared<ConnectionSignals>());
        router.register_client("sub", outbox);
        router::SubscribeRequest request;
        request.client_id = "sub";
        request.filter = "t";
        request.qos = codec::QoS::ExactlyOnce;
        ASSERT_TRUE(router.subscribe(request));

        router::SlowSubscribers slow;
        for (std::size_t i = 0; i < tc.routed; ++i) {
            codec::PublishPacket publish;
            publish.topic = codec::SharedString("t");
            publish.qos = tc.qos;
            (void)router.route(publish, std::nullopt, false, &slow);
        }
        EXPECT_EQ(rx.size(), tc.queued);
        EXPECT_EQ(slow.size(), tc.holds_publisher ? 1u : 0u);
        EXPECT_EQ(tx.drained(), !tc.holds_publisher && tc.queued <= kHold / 2);
    }
}

}  // namespace
}  // namespace quenlo::broker::client_handler
