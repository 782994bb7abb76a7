// A QoS 1 message sent to a client with a persistent session that leaves
// before acknowledging it goes out again when the client comes back, marked
// as a duplicate (DUP) so that the client knows it may have seen it; a
// message the client was never sent comes without the mark. The mark
// survives the offline queue in memory and in files.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/client_handler/loopback_acceptor.hpp"
#include "broker/client_handler/raw_client.hpp"
#include "test_support/temp_dir.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using codec::QoS;

// A QoS 1 PUBLISH of topic "r/x" and 2 payload bytes in MQTT 3.1.1: fixed
// header 2, topic 2 + 3, packet identifier 2, payload 2.
constexpr std::size_t kRetryDelivery = 2 + 2 + 3 + 2 + 2;
constexpr std::uint8_t kQos1 = 0x32;
constexpr std::uint8_t kQos1Dup = 0x3A;

struct Delivery {
    std::uint8_t first_byte = 0;
    std::uint16_t packet_id = 0;
    std::string payload;
};

Delivery next_delivery(test::RawClient& c) {
    EXPECT_GE(c.await_bytes(kRetryDelivery, 10s), kRetryDelivery) << "no delivery";
    if (c.available() < kRetryDelivery) return {};
    const auto b = c.take(kRetryDelivery);
    return {b[0], static_cast<std::uint16_t>(b[7] << 8 | b[8]), std::string(b.begin() + 9, b.end())};
}

// Waits until the broker has seen the client go.
bool left(test::TestBroker& broker, const std::string& client_id) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (broker.ctx.router->is_connected(client_id)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void publish(test::RawClient& publisher, const std::string& payload, std::uint16_t id) {
    publisher.send(test::make_publish("r/x", QoS::AtLeastOnce, id, payload));
    publisher.read(4);  // PUBACK: routed
}

void unacknowledged_delivery_is_marked_on_the_next_connection(test::TestBroker& broker) {
    test::LoopbackAcceptor acceptor(broker);
    test::RawClient publisher(acceptor.port(), "redeliver-pub");
    {
        test::RawClient subscriber(acceptor.port(), "redeliver-sub", /*clean*/ false);
        subscriber.subscribe("r/x", QoS::AtLeastOnce);
        publish(publisher, "m1", 1);
        const Delivery first = next_delivery(subscriber);
        EXPECT_EQ(first.first_byte, kQos1) << "a first delivery is no duplicate";
        EXPECT_EQ(first.payload, "m1");
        subscriber.close();  // gone without a PUBACK
    }
    ASSERT_TRUE(left(broker, "redeliver-sub"));
    // Published while the client is away: never sent to it.
    publish(publisher, "m2", 2);

    test::RawClient back(acceptor.port(), "redeliver-sub", /*clean*/ false);
    const Delivery again = next_delivery(back);
    EXPECT_EQ(again.first_byte, kQos1Dup) << "the re-delivery lacks DUP";
    EXPECT_EQ(again.payload, "m1");
    const Delivery queued = next_delivery(back);
    EXPECT_EQ(queued.first_byte, kQos1) << "a message queued while away is no duplicate";
    EXPECT_EQ(queued.payload, "m2");
    back.send(codec::PubackPacket{again.packet_id});
    back.send(codec::PubackPacket{queued.packet_id});

    // Acknowledged: nothing of it comes back, and a new message goes out unmarked.
    publish(publisher, "m3", 3);
    const Delivery fresh = next_delivery(back);
    EXPECT_EQ(fresh.first_byte, kQos1);
    EXPECT_EQ(fresh.payload, "m3");
    broker.ctx.shutdown.trigger();
}

TEST(RedeliveryTest, UnacknowledgedQos1IsSentAgainWithDupFromMemoryStorage) {
    test::TestBroker broker;
    unacknowledged_delivery_is_marked_on_the_next_connection(broker);
}

TEST(RedeliveryTest, UnacknowledgedQos1IsSentAgainWithDupFromFileStorage) {
    test_support::TempDir dir;
    test::TestBroker broker({}, true, 2, dir.path());
    unacknowledged_delivery_is_marked_on_the_next_connection(broker);
}

}  // namespace
}  // namespace quenlo::broker::client_handler
