// How many QoS 1 messages the broker keeps unacknowledged with one client:
// no more than its own bound, even for a client whose Receive Maximum allows
// 65 535 (an MQTT 3.1.1 client has no Receive Maximum at all). What does not
// fit waits in the broker until the client acknowledges.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/client_handler/loopback_acceptor.hpp"
#include "broker/client_handler/raw_client.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using codec::QoS;

// A QoS 1 PUBLISH of topic "w/x" and 8 payload bytes with a packet
// identifier, in MQTT 3.1.1: fixed header 2, topic 2 + 3, identifier 2.
constexpr std::size_t kWindowDelivery = 2 + 2 + 3 + 2 + 8;

TEST(OutboundInFlightTest, AClientWithoutAReceiveMaximumGetsTheBrokersBoundAndMoreAsItAcknowledges) {
    test::TestBroker broker;
    test::LoopbackAcceptor acceptor(broker);
    test::RawClient subscriber(acceptor.port(), "window-sub");
    subscriber.subscribe("w/x", QoS::AtLeastOnce);
    test::RawClient publisher(acceptor.port(), "window-pub");
    constexpr std::size_t kBound = ClientHandler::kMaxOutboundInFlight;
    constexpr std::size_t kSent = kBound + 100;
    for (std::size_t i = 0; i < kSent; ++i) {
        publisher.publish("w/x", 8, QoS::AtLeastOnce, static_cast<std::uint16_t>(i + 1));
    }
    publisher.read(4 * kSent);  // every PUBACK: all of them are routed

    EXPECT_EQ(subscriber.await_bytes(kBound * kWindowDelivery, 10s), kBound * kWindowDelivery);
    // A moment for anything beyond the bound that would still come.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(subscriber.available(), kBound * kWindowDelivery) << "more than the bound in flight";
    subscriber.read(kBound * kWindowDelivery);

    // Each acknowledgement lets one more go; all arrive in the end.
    for (std::uint16_t id = 1; id <= 10; ++id) subscriber.send(codec::PubackPacket{id});
    EXPECT_EQ(subscriber.await_bytes(10 * kWindowDelivery, 10s), 10 * kWindowDelivery);
    subscriber.read(10 * kWindowDelivery);
    for (std::uint16_t id = 11; id <= kSent; ++id) subscriber.send(codec::PubackPacket{id});
    EXPECT_EQ(subscriber.await_bytes((kSent - kBound - 10) * kWindowDelivery, 10s),
              (kSent - kBound - 10) * kWindowDelivery);
    broker.ctx.shutdown.trigger();
}

}  // namespace
}  // namespace quenlo::broker::client_handler
