// Back-pressure from a slow subscriber to its publishers, end to end over
// in-memory streams: a subscriber that takes one message at a time behind a
// tiny outbound channel gets every message its publisher had acknowledged, in
// order, whether or not the broker has storage to park overflow in.

#include <gtest/gtest.h>

#include "broker/client_handler/handler_test_support.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace test;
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

TEST(BackPressure, SlowSubscriberGetsEveryAcknowledgedMessage) {
    for (const bool with_storage : {true, false}) {
        SCOPED_TRACE(with_storage ? "memory storage" : "no storage");
        TestBroker broker(tiny_channel, with_storage);
        auto sub = broker.connected("sub", ProtocolVersion::V5, one_in_flight);
        sub->send(make_subscribe(1, "slow/#", QoS::AtLeastOnce));
        sub->expect_a<codec::SubackPacket>();
        auto pub = broker.connected("pub");
        for (int i = 0; i < kMessages; ++i)
            pub->send(make_publish("slow/t", QoS::AtLeastOnce, static_cast<std::uint16_t>(i + 1), std::to_string(i)));

        // The subscriber has not acknowledged anything: the publisher is held
        // back well before its last PUBACK, yet still answers PINGREQ.
        int acked = count_pubacks(*pub, 300ms);
        EXPECT_LT(acked, kMessages);
        pub->send(codec::PingreqPacket{});
        EXPECT_EQ(pub->expect(), codec::Packet(codec::PingrespPacket{}));

        std::vector<std::string> got;
        for (int i = 0; i < kMessages; ++i) {
            auto m = sub->expect_a<codec::PublishPacket>();
            got.push_back(std::string(m.payload.view()));
            sub->send(codec::PubackPacket{*m.packet_id});
        }
        EXPECT_FALSE(sub->receive(200ms)) << "each message once";
        std::vector<std::string> sent;
        for (int i = 0; i < kMessages; ++i) sent.push_back(std::to_string(i));
        EXPECT_EQ(got, sent);
        acked += count_pubacks(*pub, 300ms);
        EXPECT_EQ(acked, kMessages);
    }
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

}  // namespace
}  // namespace quenlo::broker::client_handler
