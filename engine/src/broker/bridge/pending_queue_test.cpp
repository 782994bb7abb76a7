#include "broker/bridge/pending_queue.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

codec::PublishPacket message(int n, codec::QoS qos) {
    codec::PublishPacket p;
    p.topic = codec::SharedString("t");
    p.payload = codec::SharedBytes::copy_of(std::to_string(n));
    p.qos = qos;
    return p;
}

int first_payload(PendingQueue& q) {
    auto m = q.pop();
    return m ? std::stoi(std::string(m->payload.view())) : -1;
}

// A queue of 4 offered 10 messages: what it keeps, what it tells the
// publisher, and which message the sender sees first.
TEST(PendingQueue, AFullQueueHoldsAcknowledgedMessagesWhileConnectedAndDropsTheOldestOtherwise) {
    using P = PendingQueue::Pushed;
    struct Case {
        const char* name;
        bool connected;
        bool stalled;
        codec::QoS qos;
        std::size_t kept;
        P fifth;
        int first;
    };
    const Case cases[] = {
        {"connected QoS 1: past the bound, publisher held; past twice it, the oldest dropped", true, false,
         codec::QoS::AtLeastOnce, 8, P::Held, 2},
        {"connected QoS 0: the new ones dropped", true, false, codec::QoS::AtMostOnce, 4, P::Dropped, 0},
        {"disconnected: the oldest dropped", false, false, codec::QoS::AtLeastOnce, 4, P::Dropped, 6},
        {"stalled: the oldest dropped", true, true, codec::QoS::ExactlyOnce, 4, P::Dropped, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs(log::Level::Info);
        PendingQueue q("b", 4);
        if (c.stalled) q.mark_stalled();
        std::vector<P> pushed;
        for (int i = 0; i < 10; ++i) pushed.push_back(q.push(message(i, c.qos), c.connected));
        EXPECT_EQ(pushed[3], P::Queued);
        EXPECT_EQ(pushed[4], c.fifth);
        EXPECT_EQ(q.size(), c.kept);
        EXPECT_FALSE(q.drained());
        std::size_t warned = 0;
        for (const auto& e : logs.events()) warned += e.level == log::Level::Warn;
        EXPECT_EQ(warned, 1u) << "one warning per overflow episode";
        EXPECT_EQ(first_payload(q), c.first);
    }
}

TEST(PendingQueue, DrainsAtHalfAndEndsTheEpisodeWithTheCountDropped) {
    log::Capture logs(log::Level::Info);
    PendingQueue q("b", 4);
    for (int i = 0; i < 7; ++i) q.push(message(i, codec::QoS::AtLeastOnce), false);
    q.pop();
    EXPECT_FALSE(q.drained());
    q.pop();
    EXPECT_TRUE(q.drained());
    q.push(message(7, codec::QoS::AtLeastOnce), false);
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::bridge::connection",
                              "Bridge 'b' dropped 3 messages while its queue was full"));
}

TEST(PendingQueue, BoundsBytesAsWellAndAlwaysTakesOneMessage) {
    PendingQueue q("b", 100, 10);
    codec::PublishPacket big = message(0, codec::QoS::AtLeastOnce);
    big.payload = codec::SharedBytes::copy_of(std::string(50, 'x'));
    EXPECT_EQ(q.push(big, false), PendingQueue::Pushed::Queued) << "an empty queue takes any message";
    EXPECT_EQ(q.push(message(1, codec::QoS::AtLeastOnce), false), PendingQueue::Pushed::Dropped);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(first_payload(q), 1);
}

}  // namespace
}  // namespace quenlo::broker::bridge
