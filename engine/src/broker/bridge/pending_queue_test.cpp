/*
 * Drives the queue with small bounds and, where time matters, a hand-moved clock, so that what
 * stays, what a push answers and what is logged can be worked out exactly. Payloads mostly carry
 * the push number, which makes order and drops readable from what comes out. The tests cover the
 * overflow rules, the end of an episode, lagging by time, compaction of slices and the byte bound.
 */
#include "broker/bridge/pending_queue.hpp"

#include <gtest/gtest.h>

#include "codec/compact.hpp"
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

// Removes the message it reads, so size checks must come before it; -1 stands for an empty queue.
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
        bool lagging;
        codec::QoS qos;
        std::size_t kept;
        P fifth;
        P tenth;  // past twice the bound
        int first;
    };
    // Disconnected, 0 to 3 fit and each of 4 to 9 pushes out the oldest, leaving 6 to 9. Connected
    // with QoS 1, 0 to 7 fit within twice the bound, then 8 and 9 push out 0 and 1, so 2 comes
    // first. With QoS 0 the late ones are dropped instead, so 0 stays in front.
    const Case cases[] = {
        {"connected QoS 1: past the bound, publisher held; past twice it, the oldest dropped", true, false, false,
         codec::QoS::AtLeastOnce, 8, P::Held, P::Dropped, 2},
        {"connected QoS 0: past the bound, publisher held a while; past twice it, the new ones dropped and the "
         "publisher still held",
         true, false, false, codec::QoS::AtMostOnce, 8, P::Held, P::Held, 0},
        {"connected QoS 0, lagging: the new ones dropped, nobody held", true, false, true, codec::QoS::AtMostOnce, 4,
         P::Dropped, P::Dropped, 0},
        {"lagging QoS 1: still held", true, false, true, codec::QoS::AtLeastOnce, 8, P::Held, P::Dropped, 2},
        {"disconnected: the oldest dropped", false, false, false, codec::QoS::AtLeastOnce, 4, P::Dropped, P::Dropped,
         6},
        {"stalled: the oldest dropped", true, true, false, codec::QoS::ExactlyOnce, 4, P::Dropped, P::Dropped, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs(log::Level::Info);
        time::ManualClock clock;
        PendingQueue q("b", 4, kPendingQueueBytes, clock);
        if (c.stalled) q.mark_stalled();
        if (c.lagging) {
            // Exactly kLaggingAfter is enough, as the comparison includes equality.
            clock.advance(kLaggingAfter);  // a sender that has taken nothing since the queue was made
            q.mark_lagging();
        }
        std::vector<P> pushed;
        for (int i = 0; i < 10; ++i) pushed.push_back(q.push(message(i, c.qos), c.connected));
        EXPECT_EQ(pushed[3], P::Queued);
        EXPECT_EQ(pushed[4], c.fifth);
        EXPECT_EQ(pushed[9], c.tenth);
        EXPECT_EQ(q.size(), c.kept);
        // Drained would mean 2 messages or fewer, and each case keeps at least 4.
        EXPECT_FALSE(q.drained());
        std::size_t warned = 0;
        for (const auto& e : logs.events()) warned += e.level == log::Level::Warn;
        EXPECT_EQ(warned, 1u) << "one warning per overflow episode";
        EXPECT_EQ(first_payload(q), c.first);
    }
}

TEST(PendingQueue, DrainsAtHalfAndEndsTheEpisodeWithTheCountDroppedOnceEmpty) {
    log::Capture logs(log::Level::Info);
    PendingQueue q("b", 4);
    // Messages 0 to 2 are dropped and 3 to 6 stay; the first pop leaves 3, above half of 4, and
    // the second leaves 2.
    for (int i = 0; i < 7; ++i) q.push(message(i, codec::QoS::AtLeastOnce), false);
    q.pop();
    EXPECT_FALSE(q.drained());
    q.pop();
    EXPECT_TRUE(q.drained());
    const char* const ended = "Bridge 'b' dropped 3 messages while its queue was full";
    q.push(message(7, codec::QoS::AtLeastOnce), false);
    EXPECT_FALSE(logs.contains(log::Level::Info, "quenlo::broker::bridge::connection", ended))
        << "a queue still in use is still in its episode";
    while (q.pop()) {
    }
    // Emptying the queue logs nothing by itself; the push that finds it empty reports the count.
    q.push(message(8, codec::QoS::AtLeastOnce), false);
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::bridge::connection", ended));
}

TEST(PendingQueue, TakesABatchInOrderAndLetsTheLaggingGoWhenDrained) {
    time::ManualClock clock;
    PendingQueue q("b", 4, kPendingQueueBytes, clock);
    clock.advance(kLaggingAfter);
    q.mark_lagging();
    for (int i = 0; i < 6; ++i) q.push(message(i, codec::QoS::AtMostOnce), true);
    EXPECT_EQ(q.size(), 4u) << "lagging: the new QoS 0 messages dropped";
    std::deque<codec::PublishPacket> batch;
    // The one message left is under half of 4, so this take already clears the lagging mark.
    EXPECT_EQ(q.take(batch, 3), 3u);
    EXPECT_EQ(q.take(batch, 3), 1u);
    EXPECT_EQ(q.take(batch, 3), 0u);
    ASSERT_EQ(batch.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::string(batch[i].payload.view()), std::to_string(i));
    EXPECT_TRUE(q.drained());
    for (int i = 0; i < 5; ++i) q.push(message(i, codec::QoS::AtMostOnce), true);
    EXPECT_EQ(q.size(), 5u) << "drained: no longer lagging, a QoS 0 publisher is held again";

    // Only 50 of the 100 ms have passed since the last take, so the marks change nothing and the
    // sixth message is Held.
    clock.advance(kLaggingAfter / 2);
    for (int i = 0; i < 8; ++i) q.mark_lagging();  // many publishers give up; the sender took a moment ago
    EXPECT_EQ(q.push(message(5, codec::QoS::AtMostOnce), true), PendingQueue::Pushed::Held);
    clock.advance(kLaggingAfter / 2);
    q.mark_lagging();  // nothing taken for the whole while
    // Six queued is still under twice the bound, so it is the lagging mark that turns this push
    // into a drop.
    EXPECT_EQ(q.push(message(6, codec::QoS::AtMostOnce), true), PendingQueue::Pushed::Dropped);
}

TEST(PendingQueue, AQueuedMessageLetsGoOfTheBlockItWasReadFrom) {
    const std::string wire = "bridged/t" + std::string(64 * 1024, 'x');
    const codec::SharedBytes block = codec::SharedBytes::copy_of(wire);
    codec::PublishPacket p;
    p.topic = codec::SharedString::from_bytes(block.slice(0, 9));
    // Eleven bytes in use hold on to a block of more than 64 KiB.
    p.payload = block.slice(9, 2);
    ASSERT_TRUE(codec::pins_block(p));
    PendingQueue q("b");
    // push gets a copy, so p goes on pinning the block; the checks look at the message that comes
    // out.
    q.push(p, true);
    const auto kept = q.pop();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->topic.view(), "bridged/t");
    EXPECT_EQ(kept->payload.view(), "xx");
    EXPECT_FALSE(kept->payload.shares_block_with(block));
    EXPECT_FALSE(codec::pins_block(*kept));
}

TEST(PendingQueue, BoundsBytesAsWellAndAlwaysTakesOneMessage) {
    PendingQueue q("b", 100, 10);
    codec::PublishPacket big = message(0, codec::QoS::AtLeastOnce);
    // With its topic this costs 51 bytes against a limit of 10. The 2-byte message after it finds
    // no room, drops it and enters the emptied queue.
    big.payload = codec::SharedBytes::copy_of(std::string(50, 'x'));
    EXPECT_EQ(q.push(big, false), PendingQueue::Pushed::Queued) << "an empty queue takes any message";
    EXPECT_EQ(q.push(message(1, codec::QoS::AtLeastOnce), false), PendingQueue::Pushed::Dropped);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(first_payload(q), 1);
}

}  // namespace
}  // namespace quenlo::broker::bridge
