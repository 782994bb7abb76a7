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

// A channel with the byte bounds every connection's has.
std::pair<OutboundChannel::Sender, OutboundChannel::Receiver> bounded_channel(std::size_t capacity) {
    return OutboundChannel::create(capacity, channel_bound(ChannelBytes{}));
}

TEST(ChannelOutbox, ASubscriberKeepsAFewLargeBlocksAliveAndRefusesMessagesThatWouldPinMore) {
    auto [tx, rx] = bounded_channel(1000);
    ChannelOutbox outbox(tx, std::make_shared<ConnectionSignals>());
    std::vector<router::OutgoingMessage> blocks;  // one message cut from each block
    for (std::size_t i = 0; i < OutboundChannel::kKeptBlocks; ++i) {
        blocks.push_back(sliced_message(64 * 1024, 100));
        auto m = blocks.back();
        ASSERT_EQ(outbox.try_send(m), router::SendResult::Sent) << "room for one more block";
    }
    auto pinning = sliced_message(64 * 1024, 100);
    EXPECT_EQ(outbox.try_send(pinning), router::SendResult::Pinning);
    EXPECT_TRUE(pinning.body);
    auto near_its_size = sliced_message(300, 100);
    EXPECT_EQ(outbox.try_send(near_its_size), router::SendResult::Sent);
    for (auto& m : blocks) {
        auto same_block = m;
        EXPECT_EQ(outbox.try_send(same_block), router::SendResult::Sent) << "a block kept already costs nothing";
    }

    // Once both messages of the first block are gone (the first one and,
    // after the other blocks and the small one, its second), its place is free.
    for (std::size_t i = 0; i < OutboundChannel::kKeptBlocks + 1; ++i) ASSERT_TRUE(rx.try_receive());
    auto still_pinning = sliced_message(64 * 1024, 100);
    EXPECT_EQ(outbox.try_send(still_pinning), router::SendResult::Pinning) << "the second one is still queued";
    ASSERT_TRUE(rx.try_receive());
    EXPECT_EQ(outbox.try_send(pinning), router::SendResult::Sent);
}

// What the router hands a subscriber: the bytes of the read block, or a copy
// of its own where the block would be one more kept alive.
TEST(ChannelOutbox, TheRouterCopiesOutOnlyWhatWouldPinOneBlockTooMany) {
    struct Case {
        std::string name;
        std::size_t other_blocks;  // large blocks the queued messages keep alive
        std::size_t block;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"a reading subscriber, a standard block", 0, 64 * 1024, false},
        {"a subscriber keeping a few blocks, a standard block", OutboundChannel::kKeptBlocks - 1, 64 * 1024, false},
        {"a subscriber keeping all it may, a standard block", OutboundChannel::kKeptBlocks, 64 * 1024, true},
        {"a subscriber keeping all it may, a block near the message's size", OutboundChannel::kKeptBlocks, 2048, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        router::MessageRouter router;
        auto [tx, rx] = bounded_channel(1000);
        router.register_client("sub", std::make_shared<ChannelOutbox>(tx, std::make_shared<ConnectionSignals>()));
        router::SubscribeRequest request;
        request.client_id = "sub";
        request.filter = "t";
        ASSERT_TRUE(router.subscribe(request));
        for (std::size_t i = 0; i < tc.other_blocks; ++i)
            ASSERT_EQ(tx.try_send(sliced_message(64 * 1024, 100)), runtime::TrySend::Sent);

        const codec::PublishPacket publish = sliced(tc.block, 1000);
        (void)router.route(publish, std::nullopt, false);
        ASSERT_EQ(rx.size(), tc.other_blocks + 1);
        router::OutgoingMessage got;
        while (auto m = rx.try_receive()) got = std::move(*m);
        EXPECT_EQ(got.body->payload, publish.payload);
        EXPECT_EQ(!got.body->payload.shares_block_with(publish.payload), tc.copied);
    }
}

// Copies hold their publisher back once the channel's hold is queued: QoS 1
// and 2 copies are queued all the same, QoS 0 copies fill the capacity and
// are dropped beyond it.
TEST(ChannelOutbox, CopiesHoldThePublisherBackAtTheHold) {
    constexpr std::size_t kCapacity = 8;
    constexpr std::size_t kHold = 4;
    struct Case {
        codec::QoS qos;
        std::size_t routed;
        std::size_t queued;
        bool holds_publisher;
    };
    const std::vector<Case> cases = {
        {codec::QoS::AtMostOnce, kHold, kHold, false},
        {codec::QoS::AtMostOnce, kHold + 1, kHold + 1, true},
        {codec::QoS::AtMostOnce, kCapacity + 2, kCapacity, true},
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

// A subscriber that did not drain while a publisher of QoS 0 copies waited
// for it holds nobody back until its channel is down to half the hold; its
// copies past the capacity are dropped meanwhile.
TEST(ChannelOutbox, ALaggingSubscriberHoldsNobodyBackUntilItDrainsToHalfTheHold) {
    constexpr std::size_t kCapacity = 8;
    constexpr std::size_t kHold = 4;
    auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(kCapacity, {}, kHold);
    ChannelOutbox outbox(tx, std::make_shared<ConnectionSignals>());
    auto send = [&] {
        auto m = message("t");
        return outbox.try_send(m);
    };
    for (std::size_t i = 0; i < kHold; ++i) ASSERT_EQ(send(), router::SendResult::Sent);
    EXPECT_EQ(send(), router::SendResult::Behind);

    outbox.mark_lagging();
    for (std::size_t i = kHold + 1; i < kCapacity; ++i) EXPECT_EQ(send(), router::SendResult::Sent);
    EXPECT_EQ(send(), router::SendResult::Full);

    while (rx.size() > kHold / 2 + 1) ASSERT_TRUE(rx.try_receive());
    while (rx.size() <= kHold) ASSERT_EQ(send(), router::SendResult::Sent);
    EXPECT_EQ(send(), router::SendResult::Sent) << "never below half the hold: still lagging";

    while (rx.size() >= kHold / 2) ASSERT_TRUE(rx.try_receive());
    EXPECT_EQ(send(), router::SendResult::Sent) << "down to half the hold";
    while (rx.size() < kHold) ASSERT_EQ(send(), router::SendResult::Sent);
    EXPECT_EQ(send(), router::SendResult::Behind) << "no longer lagging";
}

// What a subscriber has taken is what its connection took from the channel,
// not what was sent to it; half the hold taken during a wait keeps it up.
TEST(ChannelOutbox, CountsWhatTheSubscriberTookAndKeepsUpOnceItTookHalfTheHold) {
    constexpr std::size_t kHold = 8;
    auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(64, {}, kHold);
    ChannelOutbox outbox(tx, std::make_shared<ConnectionSignals>());
    for (int i = 0; i < 20; ++i) {
        auto m = message("t");
        ASSERT_NE(outbox.try_send(m), router::SendResult::Full);
    }
    EXPECT_EQ(outbox.taken(), 0u);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rx.try_receive());
    EXPECT_EQ(outbox.taken(), 5u);
    EXPECT_FALSE(outbox.keeps_up(kHold / 2 - 1));
    EXPECT_TRUE(outbox.keeps_up(kHold / 2));
}

// A subscriber on `filter` whose channel shares `hold` (capacity and own
// hold far above what the tests queue).
struct HeldSubscriber {
    HeldSubscriber(router::MessageRouter& router, const std::string& id, const std::string& filter,
                   std::shared_ptr<BacklogHold> hold) {
        auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(1000, {}, 1000, std::move(hold));
        outbox = std::make_shared<ChannelOutbox>(tx, std::make_shared<ConnectionSignals>());
        receiver.emplace(std::move(rx));
        router.register_client(id, outbox);
        router::SubscribeRequest request;
        request.client_id = id;
        request.filter = filter;
        request.qos = codec::QoS::ExactlyOnce;
        EXPECT_TRUE(router.subscribe(request));
    }
    std::shared_ptr<ChannelOutbox> outbox;
    std::optional<runtime::Channel<router::OutgoingMessage>::Receiver> receiver;
};

void route(router::MessageRouter& router, const char* topic, codec::QoS qos, std::string payload,
           router::SlowSubscribers* slow) {
    codec::PublishPacket publish;
    publish.topic = codec::SharedString(topic);
    publish.qos = qos;
    publish.payload = codec::SharedBytes::copy_of(payload);
    (void)router.route(publish, std::nullopt, false, slow);
}

// The hold over all channels: once the others' backlog spends it, QoS 1 and
// 2 copies into a channel that holds its own share name the subscriber and
// are queued all the same; below that share, or at QoS 0, nobody is held.
TEST(ChannelOutbox, AcknowledgedCopiesHoldThePublisherBackAtTheHoldOverAllChannels) {
    constexpr std::size_t kLimit = 4;
    constexpr std::size_t kOwn = 2;
    struct Case {
        const char* name;
        codec::QoS qos;
        std::size_t others;  // QoS 1 messages waiting for another subscriber
        std::size_t routed;
        bool holds_publisher;
    };
    const std::vector<Case> cases = {
        {"QoS 0 is not counted", codec::QoS::AtMostOnce, kOwn + kLimit, 5, false},
        {"its own share, whatever the others hold", codec::QoS::AtLeastOnce, kOwn + kLimit, kOwn, false},
        {"past its share with the limit spent", codec::QoS::AtLeastOnce, kOwn + kLimit, kOwn + 1, true},
        {"QoS 2 alike", codec::QoS::ExactlyOnce, kOwn + kLimit, kOwn + 1, true},
        {"up to the limit with the others", codec::QoS::AtLeastOnce, kOwn + 1, kOwn + kLimit - 1, false},
        {"past the limit with the others", codec::QoS::AtLeastOnce, kOwn + 1, kOwn + kLimit, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        router::MessageRouter router;
        const auto hold = make_backlog_hold(kLimit, kOwn);
        HeldSubscriber other(router, "other", "o", hold);
        HeldSubscriber sub(router, "sub", "t", hold);
        for (std::size_t i = 0; i < tc.others; ++i) route(router, "o", codec::QoS::AtLeastOnce, "", nullptr);

        router::SlowSubscribers slow;
        for (std::size_t i = 0; i < tc.routed; ++i) route(router, "t", tc.qos, "", &slow);
        EXPECT_EQ(sub.receiver->size(), tc.routed) << "nothing dropped";
        ASSERT_EQ(slow.size(), tc.holds_publisher ? 1u : 0u);
        if (tc.holds_publisher) {
            EXPECT_EQ(slow[0], std::static_pointer_cast<router::ClientOutbox>(sub.outbox));
            EXPECT_FALSE(sub.outbox->sender().drained());
        }
    }
}

// Publishers that each wait, as a publishing connection does, while a
// subscriber they named has not drained, against subscribers that take one
// message a round between them: the backlog of all channels stays at the
// hold (plus one copy per publisher that found it spent), every publisher is
// held back and let go again, and each subscriber gets its publisher's
// messages once, in order.
TEST(ChannelOutbox, TheHoldOverAllChannelsHoldsPublishersBackAndLetsThemGo) {
    constexpr std::size_t kLimit = 6;
    constexpr std::size_t kOwn = 2;
    constexpr std::size_t kPairs = 4;
    constexpr int kMessages = 50;
    router::MessageRouter router;
    const auto hold = make_backlog_hold(kLimit, kOwn);
    const std::vector<std::string> topics = {"p/0", "p/1", "p/2", "p/3"};
    std::vector<HeldSubscriber> subs;
    subs.reserve(kPairs);
    for (std::size_t p = 0; p < kPairs; ++p) subs.emplace_back(router, "sub" + std::to_string(p), topics[p], hold);

    std::vector<router::SlowSubscribers> waiting(kPairs);
    std::vector<int> sent(kPairs, 0);
    std::vector<std::vector<std::string>> got(kPairs);
    std::vector<int> holds(kPairs, 0);
    std::size_t turn = 0;
    for (int round = 0; round < 10 * kMessages * static_cast<int>(kPairs); ++round) {
        for (std::size_t p = 0; p < kPairs; ++p) {
            std::erase_if(waiting[p], [](const std::shared_ptr<router::PublisherHold>& o) { return o->drained(); });
            if (!waiting[p].empty() || sent[p] == kMessages) continue;
            route(router, topics[p].c_str(), codec::QoS::AtLeastOnce, std::to_string(sent[p]++), &waiting[p]);
            if (!waiting[p].empty()) ++holds[p];
        }
        EXPECT_LE(hold->budget.used(), kLimit + kPairs);
        // One subscriber takes one message, in turn: slower than the publishers.
        auto& sub = subs[turn++ % kPairs];
        if (auto m = sub.receiver->try_receive())
            got[&sub - subs.data()].push_back(std::string(m->body->payload.view()));
    }
    for (std::size_t p = 0; p < kPairs; ++p) {
        SCOPED_TRACE(topics[p]);
        EXPECT_GT(holds[p], 0) << "held back";
        ASSERT_EQ(sent[p], kMessages) << "and let go";
        std::vector<std::string> expected;
        for (int i = 0; i < kMessages; ++i) expected.push_back(std::to_string(i));
        EXPECT_EQ(got[p], expected);
    }
    EXPECT_EQ(hold->budget.used(), 0u);
}

}  // namespace
}  // namespace quenlo::broker::client_handler
