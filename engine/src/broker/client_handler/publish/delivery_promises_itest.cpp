// What the broker delivers of what it acknowledged, seen from clients that
// speak the wire packet by packet, with each form of storage:
// - a message that waits in the broker for the subscriber's quota is not
//   delivered once its Message Expiry Interval has passed, and goes out with
//   what remains of the interval when it still has time;
// - the outbound rate limit holds QoS 1 and 2 messages back, in order, to go
//   out as the rate allows while the subscriber stays (QoS 0 beyond it is
//   dropped).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "broker/client_handler/wire_broker_for_tests.hpp"
#include "broker/router/message_router.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using codec::QoS;
using test::Broker;
using test::connected;
using test::name_of;
using test::Store;
using test::subscribe;
using test_support::WireClient;
namespace wire = test_support::wire;

// The router's wall clock, which stamps when each message expires and which
// the subscriber's connection asks: the system clock plus what the test adds.
struct WallClock {
    std::atomic<std::int64_t> ahead_ms{0};
    storage::SystemTime now() const { return storage::system_now() + std::chrono::milliseconds(ahead_ms.load()); }
    void advance(std::chrono::milliseconds by) { ahead_ms += by.count(); }
};

std::function<void(test::TestBroker&)> router_on(WallClock& clock) {
    return [&clock](test::TestBroker& tb) {
        tb.ctx.router = std::make_shared<router::MessageRouter>(tb.ctx.storage, [&clock] { return clock.now(); });
        tb.ctx.router->apply_config(tb.config);
        if (tb.ctx.storage)
            tb.ctx.session_expiry = std::make_shared<router::SessionExpiry>(tb.ctx.router, tb.ctx.session_holds);
    };
}

codec::PublishPacket expiring(const std::string& payload, QoS qos, std::uint16_t id, std::uint32_t interval) {
    auto p = wire::publish_packet("e/x", payload, qos, id);
    (void)p.properties.add_integer(codec::PropertyId::MessageExpiryInterval, interval);
    return p;
}

// Publishes and finishes the exchange: the broker has taken the message.
void publish_and_finish(WireClient& c, codec::PublishPacket p) {
    const std::uint16_t id = *p.packet_id;
    const QoS qos = p.qos;
    c.send(p);
    if (qos == QoS::AtLeastOnce) {
        EXPECT_EQ(c.expect_a<codec::PubackPacket>().packet_id, id);
        return;
    }
    EXPECT_EQ(c.expect_a<codec::PubrecPacket>().packet_id, id);
    c.send(codec::PubrelPacket{id});
    EXPECT_EQ(c.expect_a<codec::PubcompPacket>().packet_id, id);
}

// A subscriber with Receive Maximum 1 holds its first message; five with an
// expiry interval of 2 s and one with 60 s wait behind it; 4 s later it
// acknowledges: only the last comes, with 56 s left.
TEST(DeliveryPromises, MessagesWaitingBehindTheReceiveMaximumAreNotDeliveredOnceExpired) {
    for (const Store store : {Store::Memory, Store::File}) {
        for (const QoS qos : {QoS::AtLeastOnce, QoS::ExactlyOnce}) {
            SCOPED_TRACE(std::string(name_of(store)) + (qos == QoS::AtLeastOnce ? ", QoS 1" : ", QoS 2"));
            WallClock clock;
            Broker b(store, 2, {}, router_on(clock));
            auto sub = connected(b, "slow", true, 300, codec::ProtocolVersion::V5, std::nullopt, 1);
            subscribe(*sub, "e/#", qos);
            auto pub = connected(b, "pub", true, std::nullopt);
            publish_and_finish(*pub, wire::publish_packet("e/x", "held", qos, 1));
            const auto held = sub->expect_a<codec::PublishPacket>();
            EXPECT_EQ(wire::payload_of(held), "held");
            for (std::uint16_t i = 0; i < 5; ++i) publish_and_finish(*pub, expiring("short", qos, i + 2, 2));
            publish_and_finish(*pub, expiring("long", qos, 7, 60));
            EXPECT_FALSE(sub->receive(100ms)) << "beyond the Receive Maximum";

            clock.advance(4s);
            if (qos == QoS::AtLeastOnce) {
                sub->send(codec::PubackPacket{*held.packet_id});
            } else {
                sub->send(codec::PubrecPacket{*held.packet_id});
                EXPECT_EQ(sub->expect_a<codec::PubrelPacket>().packet_id, *held.packet_id);
                sub->send(codec::PubcompPacket{*held.packet_id});
            }
            const auto next = sub->expect_a<codec::PublishPacket>();
            EXPECT_EQ(wire::payload_of(next), "long") << "an expired message was delivered";
            // 60 s less the 4 s the test's clock moved on, less what the run itself took.
            const auto left = next.properties.integer(codec::PropertyId::MessageExpiryInterval);
            ASSERT_TRUE(left);
            EXPECT_LE(*left, 56u);
            EXPECT_GE(*left, 46u);
        }
    }
}

// Five messages a second for one client: a burst of 20 QoS 1 or 2 messages
// goes out five by five, one second after another, in order, and a 21st
// published meanwhile comes after them; of 20 QoS 0 messages within one
// second five arrive. The broker's clock is the test's. (With the file store
// a QoS 2 message for a kept session waits in its stored queue, which the
// next window must reach without an acknowledgement to wake it.)
TEST(DeliveryPromises, TheOutboundRateLimitDelaysAcknowledgedMessagesAndStrandsNone) {
    for (const Store store : {Store::None, Store::Memory, Store::File}) {
        for (const QoS qos : {QoS::AtLeastOnce, QoS::ExactlyOnce}) {
            SCOPED_TRACE(std::string(name_of(store)) + (qos == QoS::AtLeastOnce ? ", QoS 1" : ", QoS 2"));
            time::ManualClock clock;
            Broker b(
                store, 2, [](config::BrokerConfig& c) { c.max_outbound_rate_per_client = 5; },
                [&clock](test::TestBroker& tb) { tb.ctx.clock = &clock; });
            auto sub = connected(b, "paced", true, 300);
            subscribe(*sub, "r/#", qos);
            auto pub = connected(b, "pub", true, std::nullopt);
            for (std::uint16_t i = 0; i < 20; ++i)
                publish_and_finish(*pub, wire::publish_packet("r/x", "m:" + std::to_string(i), qos, i + 1));

            // Every exchange finished at once; the PUBLISH packets that came, in order.
            std::vector<std::string> got;
            std::size_t zeros = 0;
            auto take_a_second = [&] {
                std::size_t now = 0;
                while (auto p = sub->receive(300ms)) {
                    if (auto* rel = std::get_if<codec::PubrelPacket>(&*p)) {
                        sub->send(codec::PubcompPacket{rel->packet_id});
                        continue;
                    }
                    auto publish = std::get<codec::PublishPacket>(std::move(*p));
                    if (publish.qos == QoS::AtMostOnce) {
                        ++zeros;
                        continue;
                    }
                    if (publish.qos == QoS::AtLeastOnce) {
                        sub->send(codec::PubackPacket{*publish.packet_id});
                    } else {
                        sub->send(codec::PubrecPacket{*publish.packet_id});
                    }
                    got.push_back(wire::payload_of(publish));
                    ++now;
                }
                return now;
            };
            EXPECT_EQ(take_a_second(), 5u);
            publish_and_finish(*pub, wire::publish_packet("r/x", "m:20", qos, 21));
            for (int second = 1; second <= 3; ++second) {
                clock.advance(1s);
                EXPECT_EQ(take_a_second(), 5u) << "second " << second;
            }
            clock.advance(1s);
            EXPECT_EQ(take_a_second(), 1u);
            std::vector<std::string> expected;
            for (int i = 0; i <= 20; ++i) expected.push_back("m:" + std::to_string(i));
            EXPECT_EQ(got, expected);

            clock.advance(1s);
            for (int i = 0; i < 20; ++i) pub->send(wire::publish_packet("r/x", "q0", QoS::AtMostOnce));
            publish_and_finish(*pub, wire::publish_packet("r/x", "after", qos, 22));
            take_a_second();
            EXPECT_EQ(zeros, 5u) << "QoS 0 beyond the rate is dropped";
        }
    }
}

}  // namespace
}  // namespace quenlo::broker::client_handler
