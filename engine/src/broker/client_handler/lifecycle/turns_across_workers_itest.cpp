// A publisher and its subscriber on different worker threads. A message to an
// idle subscriber is served by the publisher's thread, and a subscriber with
// more to do than one pass goes back to its own: whichever thread runs its
// turns, it gets every message once and in order, and its acknowledgements
// free its window; an idle subscriber's message goes out before the
// publisher's PUBACK.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/client_handler/loopback_acceptor.hpp"
#include "broker/client_handler/raw_client.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using codec::QoS;

// A QoS 1 PUBLISH of topic "t/x" and an 8-byte payload in MQTT 3.1.1: fixed
// header 2, topic 2 + 3, identifier 2, payload.
constexpr std::size_t kWorkerDelivery = 2 + 2 + 3 + 2 + 8;
constexpr std::size_t kPuback = 4;

std::string payload_of(unsigned n) {
    char text[16];
    std::snprintf(text, sizeof text, "%08u", n);
    return text;
}

// Waits until `n` bytes have arrived; false when the time is up first.
bool await_bytes(test::RawClient& c, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (c.available() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Takes one delivery, checks its payload and acknowledges it.
void expect_delivery(test::RawClient& subscriber, unsigned n) {
    ASSERT_TRUE(await_bytes(subscriber, kWorkerDelivery)) << "message " << n << " did not arrive";
    const auto bytes = subscriber.take(kWorkerDelivery);
    ASSERT_EQ(bytes[0], 0x32) << "message " << n;
    EXPECT_EQ(std::string(bytes.end() - 8, bytes.end()), payload_of(n));
    subscriber.send(codec::PubackPacket{static_cast<std::uint16_t>(bytes[7] << 8 | bytes[8])});
}

TEST(TurnsAcrossWorkersTest, AnIdleSubscriberAndABusyOneGetEveryMessageOnceInOrder) {
    test::TestBroker broker;  // two worker threads, connections dealt out in turn
    test::LoopbackAcceptor acceptor(broker);
    test::RawClient subscriber(acceptor.port(), "across-sub");
    subscriber.subscribe("t/x", QoS::AtLeastOnce);
    test::RawClient publisher(acceptor.port(), "across-pub");

    unsigned n = 0;
    auto publish = [&] {
        ++n;
        publisher.send(test::make_publish("t/x", QoS::AtLeastOnce, static_cast<std::uint16_t>(n), payload_of(n)));
    };
    // One at a time: each message finds the subscriber parked.
    for (int i = 0; i < 100; ++i) {
        publish();
        ASSERT_TRUE(await_bytes(publisher, kPuback));
        publisher.read(kPuback);
        expect_delivery(subscriber, n);
    }
    // Bursts: the subscriber's turns find more than one pass's work.
    for (int burst = 0; burst < 5; ++burst) {
        const unsigned first = n + 1;
        for (int i = 0; i < 200; ++i) publish();
        for (unsigned m = first; m <= n; ++m) expect_delivery(subscriber, m);
        ASSERT_TRUE(await_bytes(publisher, 200 * kPuback));
        publisher.read(200 * kPuback);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(subscriber.available(), 0u) << "a message arrived twice";
    broker.ctx.shutdown.trigger();
}

// The publisher's acknowledgement wakes its client the moment it is written;
// a message to an idle subscriber that waited behind it would wait for that
// wake-up too. Over loopback a write has reached the peer's socket when it
// returns: once the PUBACK is there, the message must be there already.
TEST(TurnsAcrossWorkersTest, AMessageToAnIdleSubscriberLeavesBeforeThePublishersAcknowledgement) {
    test::TestBroker broker;
    test::LoopbackAcceptor acceptor(broker);
    test::RawClient subscriber(acceptor.port(), "first-sub");
    subscriber.subscribe("t/x", QoS::AtMostOnce);  // it never answers: always idle
    test::RawClient publisher(acceptor.port(), "first-pub");
    constexpr std::size_t kQos0Delivery = 2 + 2 + 3 + 8;

    // The first message may still find the publisher's first turn, the one
    // that answered its CONNECT, running: it is not checked.
    for (unsigned n = 1; n <= 51; ++n) {
        publisher.send(test::make_publish("t/x", QoS::AtLeastOnce, static_cast<std::uint16_t>(n), payload_of(n)));
        const auto puback = publisher.take(kPuback);
        ASSERT_EQ(puback[0], 0x40) << "message " << n;
        const std::size_t there = subscriber.available();
        if (n > 1) {
            EXPECT_GE(there, kQos0Delivery) << "message " << n << " went out after its PUBACK";
        }
        const auto delivery = subscriber.take(kQos0Delivery);
        ASSERT_EQ(std::string(delivery.end() - 8, delivery.end()), payload_of(n));
    }
    broker.ctx.shutdown.trigger();
}

}  // namespace
}  // namespace quenlo::broker::client_handler
