/*
 * Checks the order and the expiry handling of ReplayQueue with a real router, while the test
 * controls the clock and plays the outbound channel. Retained messages are put into the router
 * first, start() then queues them, and the queue is read with next() at the fixture's time.
 */
#include "broker/client_handler/subscribe/retained_replay.hpp"

#include <gtest/gtest.h>

#include "broker/router/message_router.hpp"
#include "broker/router/test_outbox.hpp"

namespace quenlo::broker::client_handler::subscribe {
namespace {

using codec::QoS;
using namespace std::chrono_literals;

struct ReplayFixture {
    // The router reads the time through `this`, so a test moves its clock by changing `now`.
    ReplayFixture() : router(nullptr, [this] { return now; }) {}

    void retain(std::string topic, std::optional<std::uint32_t> expiry = std::nullopt) {
        auto p = router::test::publish(std::move(topic), "r", QoS::AtLeastOnce, true);
        if (expiry) {
            // The interval counts in seconds.
            EXPECT_TRUE(p.properties.add_integer(codec::PropertyId::MessageExpiryInterval, *expiry));
        }
        (void)router.update_retained(p);
    }
    // Each sent message as "topic" (retained) or "live:payload".
    std::vector<std::string> drain(ReplayQueue& q) {
        std::vector<std::string> out;
        // Passes the same `now` that the router sees, so both judge expiry alike.
        while (auto m = q.next(now))
            out.push_back(m->retain ? m->body->topic.str() : "live:" + std::string(m->body->payload.view()));
        return out;
    }

    storage::SystemTime now = storage::SystemTime(std::chrono::seconds(1'700'000'000));
    router::MessageRouter router;
    std::vector<router::OutgoingMessage> channel;
};

TEST(ReplayQueue, SendsWhatTheChannelHeldBeforeEachReplayAndLaterMessagesAfterIt) {
    ReplayFixture f;
    // Stands in for the connection's channel; the clear keeps a message from being taken by two
    // replays.
    ReplayQueue q([&](std::vector<router::OutgoingMessage>& out) {
        for (auto& m : f.channel) out.push_back(std::move(m));
        f.channel.clear();
    });
    auto live = [&](const char* payload) {
        f.channel.push_back(router::OutgoingMessage::from_publish(router::test::publish("x", payload),
                                                                  codec::ProtocolVersion::V5));
    };
    f.retain("a");
    f.retain("b");
    live("1");
    q.start(f.router, "a", QoS::AtMostOnce, codec::ProtocolVersion::V5, std::nullopt);
    live("2");
    q.start(f.router, "b", QoS::AtMostOnce, codec::ProtocolVersion::V5, std::nullopt);
    live("3");
    // The first start takes "1" and the second takes "2"; "3" arrives after both, so no replay
    // owns it.
    EXPECT_EQ(f.drain(q), (std::vector<std::string>{"live:1", "a", "live:2", "b"}));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(f.channel.size(), 1u) << "a message after the last replay stays in the channel";
}

TEST(ReplayQueue, ExpiryIsJudgedWhenTheMessageIsSent) {
    ReplayFixture f;
    ReplayQueue q;
    f.retain("short", 10);
    f.retain("long", 100);
    q.start(f.router, "#", QoS::ExactlyOnce, codec::ProtocolVersion::V5, 7);
    // Moved after start(): "short" had 10 seconds and is now expired, "long" has 100 - 20 = 80
    // left.
    f.now += 20s;
    auto m = q.next(f.now);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body->topic.str(), "long");
    EXPECT_EQ(m->qos, QoS::AtLeastOnce) << "the stored QoS caps the granted one";
    const codec::PublishPacket p = m->to_publish();
    EXPECT_EQ(p.properties.integer(codec::PropertyId::MessageExpiryInterval), 80u);
    EXPECT_EQ(p.properties.subscription_identifiers(), std::vector<std::uint32_t>{7});
    EXPECT_FALSE(q.next(f.now)) << "the expired one is skipped";
}

}  // namespace
}  // namespace quenlo::broker::client_handler::subscribe
