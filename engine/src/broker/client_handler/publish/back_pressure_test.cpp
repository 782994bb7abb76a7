// Back-pressure from a slow subscriber to its publishers, end to end over
// in-memory streams: a subscriber that takes one message at a time behind a
// tiny outbound channel gets every message its publisher had acknowledged, in
// order, whether or not the broker has storage to park overflow in.

#include <gtest/gtest.h>

#include "broker/client_handler/handler_test_support.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using test::make_publish;
using test::make_subscribe;
using test::TestBroker;
using test::TestClient;
using codec::ProtocolVersion;
using codec::QoS;

constexpr int kMessages = 40;

auto tiny_channel = [](config::BrokerConfig& c) { c.client_channel_capacity = 4; };
auto one_in_flight = [](codec::ConnectPacket& c) {
    (void)c.properties.add_integer(codec::PropertyId::ReceiveMaximum, 1);
};

// PUBACKs that arrive until the connection stays quiet; any other packet fails.
int count_pubacks(TestClient& c, std::chrono::milliseconds quiet) {
    int n = 0;
    while (auto r = c.receive(quiet)) {
        if (!*r) throw std::runtime_error("stream ended: " + r->error().to_string());
        if (!std::holds_alternative<codec::PubackPacket>(**r))
            throw std::runtime_error("unexpected packet: " + codec::to_string(**r));
        ++n;
    }
    return n;
}

// A subscriber that takes one message at a time, and a publisher that has
// sent it `messages` QoS 1 messages, "0" on.
std::pair<std::unique_ptr<TestClient>, std::unique_ptr<TestClient>> slow_subscriber_and_publisher(
    TestBroker& broker, int messages = kMessages) {
    auto sub = broker.connected("sub", ProtocolVersion::V5, one_in_flight);
    sub->send(make_subscribe(1, "slow/#", QoS::AtLeastOnce));
    sub->expect_a<codec::SubackPacket>();
    auto pub = broker.connected("pub");
    for (int i = 0; i < messages; ++i)
        pub->send(make_publish("slow/t", QoS::AtLeastOnce, static_cast<std::uint16_t>(i + 1), std::to_string(i)));
    return {std::move(sub), std::move(pub)};
}

// The payloads of kMessages deliveries, each acknowledged once read.
std::vector<std::string> read_and_acknowledge(TestClient& sub) {
    std::vector<std::string> got;
    for (int i = 0; i < kMessages; ++i) {
        auto m = sub.expect_a<codec::PublishPacket>();
        got.push_back(std::string(m.payload.view()));
        sub.send(codec::PubackPacket{*m.packet_id});
    }
    return got;
}

// What the publishers of these tests send: "0" to "39".
std::vector<std::string> sent_payloads() {
    std::vector<std::string> sent;
    for (int i = 0; i < kMessages; ++i) sent.push_back(std::to_string(i));
    return sent;
}

TEST(BackPressure, SlowSubscriberGetsEveryAcknowledgedMessage) {
    for (const bool with_storage : {true, false}) {
        SCOPED_TRACE(with_storage ? "memory storage" : "no storage");
        TestBroker broker(tiny_channel, with_storage);
        auto [sub, pub] = slow_subscriber_and_publisher(broker);

        // The subscriber has not acknowledged anything: the publisher is held
        // back well before its last PUBACK, yet still answers PINGREQ.
        int acked = count_pubacks(*pub, 300ms);
        EXPECT_LT(acked, kMessages);
        pub->send(codec::PingreqPacket{});
        EXPECT_EQ(pub->expect(), codec::Packet(codec::PingrespPacket{}));

        EXPECT_EQ(read_and_acknowledge(*sub), sent_payloads());
        EXPECT_FALSE(sub->receive(200ms)) << "each message once";
        acked += count_pubacks(*pub, 300ms);
        EXPECT_EQ(acked, kMessages);
    }
}

// Two subscribers with room for thousands in their channels each, but a
// hold over all channels of a few messages: the publisher is held back by
// their backlog together, and both still get every message, in order.
TEST(BackPressure, TheHoldOverAllChannelsHoldsThePublisherBack) {
    TestBroker broker;
    broker.ctx.backlog_hold = make_backlog_hold(2, 2);
    const std::vector<std::string> topics = {"a/t", "b/t"};
    std::vector<std::unique_ptr<TestClient>> subs;
    for (const std::string& topic : topics) {
        subs.push_back(broker.connected(topic.substr(0, 1), ProtocolVersion::V5, one_in_flight));
        subs.back()->send(make_subscribe(1, topic, QoS::AtLeastOnce));
        subs.back()->expect_a<codec::SubackPacket>();
    }
    auto pub = broker.connected("pub");
    std::vector<std::vector<std::string>> sent(topics.size());
    for (int i = 0; i < kMessages; ++i) {
        pub->send(make_publish(topics[i % 2], QoS::AtLeastOnce, static_cast<std::uint16_t>(i + 1), std::to_string(i)));
        sent[i % 2].push_back(std::to_string(i));
    }

    int acked = count_pubacks(*pub, 300ms);
    EXPECT_LT(acked, kMessages) << "held back by both subscribers' backlog together";

    // A message at a time from each: either one's backlog holds the publisher.
    std::vector<std::vector<std::string>> got(topics.size());
    for (std::size_t i = 0; i < sent[0].size(); ++i) {
        for (std::size_t s = 0; s < subs.size(); ++s) {
            auto m = subs[s]->expect_a<codec::PublishPacket>();
            got[s].push_back(std::string(m.payload.view()));
            subs[s]->send(codec::PubackPacket{*m.packet_id});
        }
    }
    EXPECT_EQ(got, sent);
    for (auto& sub : subs) EXPECT_FALSE(sub->receive(200ms)) << "each message once";
    acked += count_pubacks(*pub, 300ms);
    EXPECT_EQ(acked, kMessages);
}

// A client publishing into its own slow subscription waits for itself: its
// own deliveries and acknowledgements keep flowing while its PUBLISH waits.
TEST(BackPressure, PublishingToItsOwnSlowSubscriptionDoesNotDeadlock) {
    TestBroker broker(tiny_channel, false);
    auto self = broker.connected("self", ProtocolVersion::V5, one_in_flight);
    self->send(make_subscribe(1, "loop/#", QoS::AtLeastOnce));
    self->expect_a<codec::SubackPacket>();
    for (int i = 0; i < kMessages; ++i)
        self->send(make_publish("loop/t", QoS::AtLeastOnce, static_cast<std::uint16_t>(i + 1), std::to_string(i)));
    int delivered = 0;
    int acked = 0;
    while (delivered < kMessages || acked < kMessages) {
        auto p = self->expect();
        if (auto* m = std::get_if<codec::PublishPacket>(&p)) {
            EXPECT_EQ(m->payload.view(), std::to_string(delivered));
            ++delivered;
            self->send(codec::PubackPacket{*m->packet_id});
        } else {
            ASSERT_TRUE(std::holds_alternative<codec::PubackPacket>(p)) << codec::to_string(p);
            ++acked;
        }
    }
    EXPECT_FALSE(self->receive(200ms));
}

// A subscriber that reads but does not acknowledge holds no more than the
// byte bound of messages in flight, whatever its Receive Maximum: each
// acknowledgement lets the next one in, and nothing is lost.
TEST(BackPressure, TheBytesInFlightToASubscriberAreBounded) {
    TestBroker broker;
    // Messages of about 1 KB (a 1000-byte payload, the topic and the
    // sender's properties): the third one in flight passes 2500 bytes.
    broker.ctx.channel_bytes.limit = 2500;
    auto sub = broker.connected("sub");
    sub->send(make_subscribe(1, "f/#", QoS::AtLeastOnce));
    sub->expect_a<codec::SubackPacket>();
    auto pub = broker.connected("pub");
    constexpr int kSent = 10;
    for (int i = 0; i < kSent; ++i)
        pub->send(make_publish("f/t", QoS::AtLeastOnce, static_cast<std::uint16_t>(i + 1),
                               std::to_string(i) + std::string(999, '.')));
    std::vector<std::uint16_t> in_flight;
    for (int i = 0; i < 3; ++i) in_flight.push_back(*sub->expect_a<codec::PublishPacket>().packet_id);
    EXPECT_FALSE(sub->receive(200ms)) << "held back at the bound";
    for (int i = 3; i < kSent; ++i) {
        sub->send(codec::PubackPacket{in_flight.front()});
        in_flight.erase(in_flight.begin());
        auto m = sub->expect_a<codec::PublishPacket>();
        EXPECT_EQ(m.payload.view().substr(0, 1), std::to_string(i));
        in_flight.push_back(*m.packet_id);
        EXPECT_FALSE(sub->receive(50ms)) << "one in for one out";
    }
}

// A subscriber takes from its channel only what its quota lets it send: the
// rest counts against the channel's hold, so an acknowledgement that frees
// one message's quota lets its publisher go on by about one message, not by
// the channel's whole content taken out in one batch.
TEST(BackPressure, MessagesWaitingForQuotaHoldThePublisherBack) {
    // The clock stands still: however slowly this runs, the subscriber is
    // never found to drain nothing, which would let its publisher go.
    time::ManualClock clock;
    TestBroker broker;
    broker.ctx.clock = &clock;
    auto [sub, pub] = slow_subscriber_and_publisher(broker, 3 * static_cast<int>(kHeldBacklog));
    const int held = count_pubacks(*pub, 500ms);
    EXPECT_GE(held, static_cast<int>(kHeldBacklog));
    EXPECT_LE(held, static_cast<int>(kHeldBacklog) + 8) << "held at the channel's hold";

    for (int i = 0; i < 2; ++i) {
        auto m = sub->expect_a<codec::PublishPacket>();
        EXPECT_EQ(m.payload.view(), std::to_string(i));
        sub->send(codec::PubackPacket{*m.packet_id});
    }
    EXPECT_LE(count_pubacks(*pub, 500ms), 8) << "two acknowledgements release about two messages";
}

// A subscriber that drains nothing holds its publisher back for 10 s, no
// longer: then its overflow goes to its offline queue, the publisher gets
// every PUBACK, and the subscriber still gets every message once it reads;
// whether its channel is full by count or by bytes.
class StalledSubscriber : public testing::TestWithParam<bool> {};

TEST_P(StalledSubscriber, HoldsItsPublisherBackForTenSecondsThenGetsItsOverflowFromTheQueue) {
    const bool by_bytes = GetParam();
    time::ManualClock clock;
    TestBroker broker(by_bytes ? std::function<void(config::BrokerConfig&)>{} : tiny_channel, true);
    broker.ctx.clock = &clock;
    // 30 bytes hold a message or two ("slow/t", a digit and the sender's
    // properties): the channel is full long before its count (10 000).
    if (by_bytes) broker.ctx.channel_bytes.limit = 30;
    auto [sub, pub] = slow_subscriber_and_publisher(broker);

    int acked = count_pubacks(*pub, 300ms);
    ASSERT_LT(acked, kMessages);
    clock.advance(ClientHandler::kSlowSubscriberWait - 1ms);
    pub->send(codec::PingreqPacket{});
    EXPECT_EQ(pub->expect(), codec::Packet(codec::PingrespPacket{}));
    acked += count_pubacks(*pub, 300ms);
    EXPECT_LT(acked, kMessages) << "still held just before the bound";

    clock.advance(2ms);
    pub->send(codec::PingreqPacket{});
    int pings = 0;
    while (auto r = pub->receive(300ms)) {
        ASSERT_TRUE(*r);
        if (std::holds_alternative<codec::PingrespPacket>(**r)) {
            ++pings;
        } else {
            ASSERT_TRUE(std::holds_alternative<codec::PubackPacket>(**r)) << codec::to_string(**r);
            ++acked;
        }
    }
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(acked, kMessages) << "released at the bound";

    EXPECT_EQ(read_and_acknowledge(*sub), sent_payloads());
}

INSTANTIATE_TEST_SUITE_P(BackPressure, StalledSubscriber, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ChannelFullByBytes" : "ChannelFullByCount";
                         });

}  // namespace
}  // namespace quenlo::broker::client_handler
