// A publisher and its subscriber on different worker threads. A message to an
// idle subscriber is served by the publisher's thread, and a subscriber with
// more to do than one pass goes back to its own: whichever thread runs its
// turns, it gets every message once and in order, and its acknowledgements
// free its window; an idle subscriber's message goes out before the
// publisher's PUBACK. A subscriber whose turns the publisher's thread keeps
// serving moves there, and the flow then needs no other thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/client_handler/loopback_acceptor.hpp"
#include "broker/client_handler/raw_client.hpp"
#include "runtime/worker_contexts.hpp"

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
    // that answered its CONNECT, running: it is not checked. When the machine
    // has more runnable threads than CPUs, one of the first few may find a
    // turn of the subscriber's not yet over on its own thread, which is
    // waiting for a CPU; a message that waits for the PUBACK's wake-up as a
    // rule is late every time.
    std::vector<unsigned> late;
    for (unsigned n = 1; n <= 51; ++n) {
        publisher.send(test::make_publish("t/x", QoS::AtLeastOnce, static_cast<std::uint16_t>(n), payload_of(n)));
        const auto puback = publisher.take(kPuback);
        ASSERT_EQ(puback[0], 0x40) << "message " << n;
        if (n > 1 && subscriber.available() < kQos0Delivery) late.push_back(n);
        const auto delivery = subscriber.take(kQos0Delivery);
        ASSERT_EQ(std::string(delivery.end() - 8, delivery.end()), payload_of(n));
    }
    EXPECT_LE(late.size(), 2u) << "messages that went out after their PUBACK: " << ::testing::PrintToString(late);
    broker.ctx.shutdown.trigger();
}

// A QoS 2 message from publisher to subscriber, step by step; each step
// needs the broker to read a packet and answer it, on the thread that serves
// that end of the flow.
class ExactlyOnceFlow {
public:
    // A QoS 2 PUBLISH of topic "t/x" with an 8-byte payload in MQTT 3.1.1.
    static constexpr std::size_t kDelivery = 2 + 2 + 3 + 2 + 8;
    static constexpr std::size_t kAck = 4;

    ExactlyOnceFlow(test::RawClient& publisher, test::RawClient& subscriber)
        : publisher_(publisher), subscriber_(subscriber) {}

    // Takes the exchange of the current message on from where it stopped: true
    // once it is complete, false when a step's answer did not come in `limit`.
    bool run(std::chrono::milliseconds limit) {
        for (;;) {
            switch (step_) {
            case Step::Publish:
                ++n_;
                publisher_.send(test::make_publish("t/x", QoS::ExactlyOnce, id(), payload_of(n_)));
                step_ = Step::PublisherPubrec;
                break;
            case Step::PublisherPubrec:
                if (!answered(publisher_, kAck, 0x50, limit)) return false;
                publisher_.send(codec::PubrelPacket{id()});
                step_ = Step::Delivery;
                break;
            case Step::Delivery: {
                if (subscriber_.await_bytes(kDelivery, limit) < kDelivery) return false;
                const auto bytes = subscriber_.take(kDelivery);
                EXPECT_EQ(bytes[0], 0x34) << "message " << n_;
                EXPECT_EQ(std::string(bytes.end() - 8, bytes.end()), payload_of(n_));
                delivery_id_ = static_cast<std::uint16_t>(bytes[7] << 8 | bytes[8]);
                subscriber_.send(codec::PubrecPacket{delivery_id_});
                step_ = Step::SubscriberPubrel;
                break;
            }
            case Step::SubscriberPubrel:
                if (!answered(subscriber_, kAck, 0x62, limit)) return false;
                subscriber_.send(codec::PubcompPacket{delivery_id_});
                step_ = Step::PublisherPubcomp;
                break;
            case Step::PublisherPubcomp:
                if (!answered(publisher_, kAck, 0x70, limit)) return false;
                step_ = Step::Publish;
                return true;
            }
        }
    }

private:
    enum class Step { Publish, PublisherPubrec, Delivery, SubscriberPubrel, PublisherPubcomp };

    std::uint16_t id() const { return static_cast<std::uint16_t>(n_ % 60000 + 1); }
    bool answered(test::RawClient& c, std::size_t size, std::uint8_t first, std::chrono::milliseconds limit) {
        if (c.await_bytes(size, limit) < size) return false;
        EXPECT_EQ(c.take(size)[0], first) << "message " << n_;
        return true;
    }

    test::RawClient& publisher_;
    test::RawClient& subscriber_;
    Step step_ = Step::Publish;
    unsigned n_ = 0;
    std::uint16_t delivery_id_ = 0;
};

// Keeps one worker thread busy (blocked) until it goes.
class HeldWorker {
public:
    explicit HeldWorker(const boost::asio::any_io_executor& worker) {
        std::promise<void> entered;
        auto held = entered.get_future();
        boost::asio::post(worker, [&entered, released = released_.get_future()]() mutable {
            entered.set_value();
            released.wait();
        });
        held.wait();
    }
    ~HeldWorker() { released_.set_value(); }
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;

private:
    std::promise<void> released_;
};

TEST(TurnsAcrossWorkersTest, ASubscriberMovesToItsPublishersThreadAndTheFlowNeedsNoOther) {
    test::TestBroker broker;  // two worker threads, connections dealt out in turn
    test::LoopbackAcceptor acceptor(broker);
    test::RawClient subscriber(acceptor.port(), "moving-sub");
    subscriber.subscribe("t/x", QoS::ExactlyOnce);
    test::RawClient publisher(acceptor.port(), "moving-pub");
    ExactlyOnceFlow flow(publisher, subscriber);

    // One message at a time: each finds the subscriber parked, and the
    // publisher's thread serves its turn. Each exchange needs both ends read
    // and answered. Before the move one thread read the subscriber's
    // acknowledgements and another the publisher's packets, and holding
    // either one stopped the flow; after it one of the two threads is enough.
    // A borrowed turn that was posted counts toward the move by the pass its
    // thread ran last, which timing decides (slow under ThreadSanitizer), so
    // the move may take more than one round of messages.
    const boost::asio::any_io_executor workers[] = {runtime::connection_executor(broker.rt.executor()),
                                                    runtime::connection_executor(broker.rt.executor())};
    bool one_thread_enough = false;
    for (int round = 0; round < 5 && !one_thread_enough; ++round) {
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(flow.run(10s)) << "round " << round << ", message " << i + 1;
        for (const auto& worker : workers) {
            {
                HeldWorker held(worker);
                one_thread_enough = flow.run(1s) && flow.run(1s) && flow.run(1s);
            }
            ASSERT_TRUE(flow.run(10s));  // the rest of a stopped exchange, once the thread is back
            if (one_thread_enough) break;
        }
    }
    EXPECT_TRUE(one_thread_enough) << "the flow still needs both threads";

    // With both threads back, the flow goes on as before.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(flow.run(10s));
    broker.ctx.shutdown.trigger();
}

}  // namespace
}  // namespace quenlo::broker::client_handler
