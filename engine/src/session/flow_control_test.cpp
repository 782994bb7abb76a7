/*
 * Exercises the bookkeeping that limits and tracks messages in both directions of a session,
 * without a network or real waiting. Outbound messages enter a window by open(), open_reserved()
 * or resume() and leave it by PUBACK, or by PUBREC and then PUBCOMP, which frees their identifier
 * and quota. Inbound QoS 2 messages are held until release(), topic aliases are resolved inside
 * the packet, and keep alive deadlines are checked against times passed in. Most tests are one
 * running story, so a step's expected value depends on the steps before it.
 */
#include "session/outbound_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/inbound_window.hpp"
#include "session/keep_alive.hpp"

namespace quenlo::session {
namespace {

using codec::QoS;
using Window = OutboundWindow<std::string>;

TEST(OutboundWindowTest, IdentifiersWrapAfter65535AndSkipThoseStillInFlight) {
    Window w(65535);
    // Identifier 2 stays in flight from a previous connection.
    w.resume(2, "resumed", OutboundPhase::AwaitingPubcomp);
    std::vector<std::uint16_t> ids;
    // With 2 taken, 65533 messages use 1 and then 3 to 65534, which leaves 65535 as the only free
    // identifier.
    for (int i = 0; i < 65533; ++i) ids.push_back(*w.open("m", QoS::AtLeastOnce));
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids[1], 3) << "an identifier in flight is never handed out again";
    EXPECT_EQ(ids.back(), 65534);
    // Release 1 and 2; the cursor is at 65535, then wraps past 0.
    w.on_puback(1);
    w.on_pubcomp(2);
    EXPECT_EQ(w.open("m", QoS::AtLeastOnce), 65535);
    // 0 is not a valid packet identifier, so the cursor goes from 65535 straight to 1.
    EXPECT_EQ(w.open("m", QoS::AtLeastOnce), 1);
    EXPECT_EQ(w.open("m", QoS::AtLeastOnce), 2);
    EXPECT_EQ(w.open("m", QoS::AtLeastOnce), std::nullopt) << "every identifier in use";
}

// The order a resumed session sends again in: PUBLISH packets as they were
// sent, PUBREL packets as their PUBREC came, whatever the identifiers (the
// cursor wraps) and however the entries are kept.
TEST(OutboundWindowTest, EntriesKeepTheOrderOfSendingAndOfPubrec) {
    Window w(65535);
    // The last argument is the order saved with the entry. Both identifiers are higher than the
    // new ones, so sorting by identifier would put these entries last instead of first.
    w.resume(65534, "old-pubrel", OutboundPhase::AwaitingPubcomp, 7);
    w.resume(65535, "old-publish", OutboundPhase::AwaitingPubrec, 9);
    const auto a = w.open("a", QoS::ExactlyOnce);  // takes 1: after the resumed ones
    const auto b = w.open("b", QoS::ExactlyOnce);
    const auto c = w.open("c", QoS::AtLeastOnce);
    ASSERT_TRUE(a && b && c);
    // b is acknowledged before a, the reverse of how they were sent, so that the two possible
    // orders differ.
    ASSERT_NE(w.on_pubrec(*b), nullptr);
    ASSERT_NE(w.on_pubrec(*a), nullptr);
    ASSERT_NE(w.on_pubrec(*a), nullptr) << "a repeated PUBREC";

    auto order_of = [&](std::uint16_t id) { return w.find(id)->order; };
    EXPECT_LT(order_of(65534), order_of(65535));
    EXPECT_LT(order_of(65535), order_of(*c)) << "a new message comes after the resumed ones";
    EXPECT_LT(order_of(*c), order_of(*b)) << "a PUBREL is placed when its PUBREC came";
    EXPECT_LT(order_of(*b), order_of(*a)) << "PUBRELs in the order of their PUBRECs, not of their PUBLISHes";

    Window next(65535);
    next.resume(3, "legacy", OutboundPhase::AwaitingPuback);  // no order known: the next one
    next.resume(4, "known", OutboundPhase::AwaitingPuback, 40);
    // The order given to d has to pass the restored 40, not merely follow the number of entries;
    // otherwise d would be sent again before "known".
    const auto d = next.open("d", QoS::AtLeastOnce);
    ASSERT_TRUE(d);
    EXPECT_LT(next.find(3)->order, next.find(4)->order);
    EXPECT_GT(next.find(*d)->order, 40u);
}

TEST(OutboundWindowTest, ABoundOnTheBytesInFlightHoldsNewMessagesBackUntilAnAcknowledgement) {
    // The bound is a function giving a message's size and a limit of 10 bytes, beside the limit of
    // 100 messages.
    Window w(100, {[](const std::string& m) { return m.size(); }, 10});
    const auto big = w.open(std::string(40, 'b'), QoS::AtLeastOnce);
    ASSERT_TRUE(big) << "an empty window takes a message of any size";
    EXPECT_FALSE(w.has_quota());
    EXPECT_EQ(w.free_quota(), 0u);
    EXPECT_TRUE(w.on_puback(*big));
    EXPECT_EQ(w.bytes(), 0u);

    const auto a = w.open("aaaaaa", QoS::AtLeastOnce);
    const auto b = w.open("bbbbbb", QoS::ExactlyOnce);
    ASSERT_TRUE(a && b) << "under the bound before it: taken";
    EXPECT_EQ(w.bytes(), 12u);
    // The bound is compared with what is already in flight, not with the sum after adding. At 6
    // bytes b was still taken, which made 12, and at 12 even one byte more is refused.
    EXPECT_EQ(w.open("c", QoS::AtLeastOnce), std::nullopt);
    ASSERT_NE(w.on_pubrec(*b), nullptr);
    EXPECT_FALSE(w.has_quota()) << "PUBREC frees nothing";
    EXPECT_FALSE(w.on_puback(77));
    EXPECT_EQ(w.bytes(), 12u) << "an unknown identifier frees nothing";
    EXPECT_TRUE(w.on_pubcomp(*b));
    EXPECT_EQ(w.bytes(), 6u);
    EXPECT_TRUE(w.has_quota());

    w.resume(*a, "aa", OutboundPhase::AwaitingPuback);
    EXPECT_EQ(w.bytes(), 2u) << "a resumed message replaces the one under its identifier";
    // 2 bytes and 10 more make 12, past the bound, though only two messages are in flight.
    w.resume(500, "rrrrrrrrrr", OutboundPhase::AwaitingPubcomp);
    EXPECT_FALSE(w.has_quota());
    (void)w.take_all();
    EXPECT_EQ(w.bytes(), 0u);
    EXPECT_TRUE(w.has_quota());
}

// Messages named by the block they keep alive: "b<k>" keeps block k, and
// a copy of its own is "own", which keeps none.
char g_blocks[64];
// Tells the window which block a message keeps and how to copy the message off it. Only the
// addresses in g_blocks matter, as identities: "b12" stands for &g_blocks[12], and null means no
// block. A name starting with b needs a number below 64 after it.
Window::ByteBound block_bound() {
    Window::ByteBound bound;
    bound.keeps = [](const std::string& m) -> const void* {
        return m.starts_with('b') ? &g_blocks[std::stoi(m.substr(1))] : nullptr;
    };
    bound.own = [](const std::string&) { return std::string("own"); };
    return bound;
}

TEST(OutboundWindowTest, MessagesInFlightKeepAFewBlocksAliveAndTheRestAreCopied) {
    // The block numbers below count on this being at least 2, for first[1], and small enough that
    // b40 to b44 are not among the blocks kept by the first loop.
    constexpr std::size_t kKept = Window::kKeptBlocks;
    Window w(1000, block_bound());
    auto message_of = [&](std::uint16_t id) { return w.find(id)->message; };
    std::vector<std::uint16_t> first;
    for (std::size_t k = 0; k < kKept; ++k) first.push_back(*w.open("b" + std::to_string(k), QoS::AtLeastOnce));
    EXPECT_EQ(message_of(first.back()), "b" + std::to_string(kKept - 1)) << "a few blocks are kept as they are";

    const auto more = *w.open("b" + std::to_string(kKept), QoS::AtLeastOnce);
    EXPECT_EQ(message_of(more), "own") << "one block more: a copy of its own";
    const auto again = *w.open("b0", QoS::ExactlyOnce);
    EXPECT_EQ(message_of(again), "b0") << "a block already kept costs nothing more";

    // Block 0 is kept until its last message leaves, by any way out of flight.
    ASSERT_TRUE(w.on_puback(first[0]));
    // Block 0 is still held by `again`, so no place is free and b40 is copied.
    EXPECT_EQ(message_of(*w.open("b40", QoS::AtLeastOnce)), "own");
    // Reserving an identifier that is in flight drops its message. That was the last one on block
    // 0, so b41 gets the place.
    w.reserve(again);
    EXPECT_EQ(message_of(*w.open("b41", QoS::AtLeastOnce)), "b41");
    ASSERT_TRUE(w.on_puback(more));
    EXPECT_EQ(message_of(*w.open("b42", QoS::AtLeastOnce)), "own") << "a copy frees no block";

    ASSERT_TRUE(w.open_reserved(again, "b43", QoS::AtLeastOnce));
    EXPECT_EQ(message_of(again), "own") << "a reserved identifier's message is bound alike";
    // first[1] was the only message on block 1. Replacing it gives that place up before b44 needs
    // one, so the full set of kept blocks does not force a copy.
    w.resume(first[1], "b44", OutboundPhase::AwaitingPubcomp);
    EXPECT_EQ(message_of(first[1]), "b44") << "a resumed message takes its predecessor's place";

    (void)w.take_all();
    // Fresh block numbers fill every place again, which works only if take_all() let go of all the
    // earlier blocks.
    for (std::size_t k = 0; k < kKept; ++k)
        EXPECT_EQ(message_of(*w.open("b" + std::to_string(20 + k), QoS::AtLeastOnce)), "b" + std::to_string(20 + k))
            << "nothing in flight keeps a block";
}

TEST(OutboundWindowTest, QuotaIsReceiveMaximumAndOnlyEndedExchangesFreeIt) {
    Window w(2);
    auto a = w.open("a", QoS::AtLeastOnce);
    auto b = w.open("b", QoS::ExactlyOnce);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(w.has_quota());
    EXPECT_EQ(w.open("c", QoS::AtLeastOnce), std::nullopt);

    // Acknowledgements for identifiers not in flight change nothing.
    EXPECT_FALSE(w.on_puback(77));
    EXPECT_FALSE(w.on_pubcomp(77));
    EXPECT_EQ(w.on_pubrec(77), nullptr);
    EXPECT_EQ(w.size(), 2u);

    // PUBREC moves QoS 2 on but keeps the quota used until PUBCOMP.
    const auto* entry = w.on_pubrec(*b);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->phase, OutboundPhase::AwaitingPubcomp);
    EXPECT_EQ(entry->message, "b");
    EXPECT_FALSE(w.has_quota());
    EXPECT_TRUE(w.on_pubcomp(*b));
    EXPECT_EQ(w.free_quota(), 1u);
    EXPECT_TRUE(w.on_puback(*a));
    EXPECT_EQ(w.free_quota(), 2u);
}

TEST(OutboundWindowTest, ReservedIdentifiersAreSkippedAndUseNoQuotaUntilTheirMessageOpens) {
    Window w(1);
    const auto held = w.reserve();
    ASSERT_EQ(held, 1);
    EXPECT_TRUE(w.has_quota()) << "a reservation is not in flight";
    const auto sent = w.open("a", QoS::AtLeastOnce);
    EXPECT_EQ(sent, 2) << "no message takes a reserved identifier";
    std::string queued = "q";
    // The single place is used by `sent`. The refused call must not move from `queued`, because
    // the same string is passed again once the quota is free.
    EXPECT_FALSE(w.open_reserved(*held, std::move(queued), QoS::ExactlyOnce)) << "no quota";
    EXPECT_EQ(queued, "q") << "a refused message stays the caller's";
    EXPECT_TRUE(w.reserved(*held));
    EXPECT_FALSE(w.on_puback(*held)) << "an acknowledgement for a reserved identifier ends nothing";
    EXPECT_TRUE(w.reserved(*held));
    EXPECT_FALSE(w.open_reserved(77, "x", QoS::AtLeastOnce)) << "never reserved";

    ASSERT_TRUE(w.on_puback(*sent));
    ASSERT_TRUE(w.open_reserved(*held, std::move(queued), QoS::ExactlyOnce));
    EXPECT_FALSE(w.reserved(*held));
    EXPECT_EQ(w.find(*held)->phase, OutboundPhase::AwaitingPubrec);

    // A message taken out of flight waits under its identifier again.
    w.reserve(*held);
    EXPECT_FALSE(w.in_flight(*held));
    EXPECT_TRUE(w.reserved(*held));
    (void)w.take_all();
    EXPECT_TRUE(w.reserved(*held)) << "the end of a connection leaves reservations";
    EXPECT_TRUE(w.unreserve(*held));
    EXPECT_FALSE(w.unreserve(*held));
}

TEST(OutboundWindowTest, IdentifiersRunOutOnlyWhenAllAreInFlightOrReserved) {
    Window w(65535);
    for (int i = 0; i < 40000; ++i) ASSERT_TRUE(w.reserve());
    // The reservations take 1 to 40000 and these messages 40001 to 65535, so together they use
    // every identifier. Reservations cost no quota, so it is identifiers that run out here.
    for (int i = 40000; i < 65535; ++i) ASSERT_TRUE(w.open("m", QoS::AtLeastOnce));
    EXPECT_EQ(w.reserve(), std::nullopt);
    EXPECT_EQ(w.open("m", QoS::AtLeastOnce), std::nullopt);
    w.unreserve(123);
    w.unreserve(123);  // twice: no effect
    EXPECT_EQ(w.reserve(), 123);
    // The repeated unreserve(123) freed no second identifier.
    EXPECT_EQ(w.reserve(), std::nullopt);
    // 50000 lies in the range in flight, so its acknowledgement frees exactly one identifier, and
    // the search has to find it wherever the cursor stands.
    w.on_puback(50000);
    EXPECT_EQ(w.open("m", QoS::AtLeastOnce), 50000);
}

TEST(OutboundWindowTest, ReceiveMaximumZeroIsTakenAsOne) {
    // Taken literally, a window of zero could never send a message that needs an acknowledgement.
    Window w(0);
    EXPECT_TRUE(w.open("a", QoS::AtLeastOnce));
    EXPECT_FALSE(w.has_quota());
}

// hold() takes the identifier separately, so callers pass the same number there and here.
codec::PublishPacket publish(std::string_view topic, std::uint16_t id) {
    codec::PublishPacket p;
    p.topic = topic;
    p.qos = QoS::ExactlyOnce;
    p.packet_id = id;
    p.payload = codec::SharedBytes::copy_of(std::string_view("x"));
    return p;
}

TEST(InboundQos2WindowTest, HoldsUntilPubrelAndCountsAgainstServerReceiveMaximum) {
    InboundQos2Window w(2);
    w.hold(1, publish("a", 1));
    EXPECT_FALSE(w.full());
    w.hold(1, publish("a-again", 1));  // a repeated PUBLISH replaces the held copy
    EXPECT_EQ(w.size(), 1u);
    w.hold(2, publish("b", 2));
    EXPECT_TRUE(w.full());

    auto first = w.release(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->topic, "a-again");
    EXPECT_EQ(w.release(1), std::nullopt) << "released once only";
    EXPECT_EQ(w.release(9), std::nullopt);
    EXPECT_FALSE(w.full());
}

TEST(InboundQos2WindowTest, HeldCopyDoesNotPinTheReadBlock) {
    auto block = codec::SharedBytes::copy_of(std::string_view("topic-and-payload"));
    codec::PublishPacket p;
    // Topic and payload are both views into one block, bytes 0 to 4 and 10 to 16, so keeping
    // either as it is would keep the whole block alive.
    p.topic = codec::SharedString::from_bytes(block.slice(0, 5));
    p.payload = block.slice(10, 7);
    p.qos = QoS::ExactlyOnce;
    p.packet_id = 4;
    InboundQos2Window w;
    w.hold(4, p);
    auto held = w.release(4);
    ASSERT_TRUE(held);
    // The contents must be equal although the storage is not shared.
    EXPECT_EQ(*held, p);
    EXPECT_FALSE(held->payload.shares_block_with(block));
    EXPECT_FALSE(held->topic.bytes().shares_block_with(block));
}

struct AliasStep {
    std::string topic;
    // nullopt sends no alias property at all, while 0 is sent and has to be rejected.
    std::optional<std::uint32_t> alias;
    std::string expect_topic;  // after resolution; empty when an error is expected
    std::string expect_error;  // display text
};

TEST(TopicAliasesTest, ResolutionTable) {
    // The steps share one alias table, so their order matters: alias 3 is unknown at first, then
    // stands for T, then for U.
    const std::vector<AliasStep> steps = {
        {"a/b", std::nullopt, "a/b", ""},
        {"", std::nullopt, "", "Protocol error: Empty topic name without topic alias"},
        {"", 0, "", "Protocol error: Invalid topic alias: 0 (maximum: 10)"},
        {"t", 11, "", "Protocol error: Invalid topic alias: 11 (maximum: 10)"},
        {"", 3, "", "Protocol error: Topic alias 3 not found"},
        {"T", 3, "T", ""},
        {"", 3, "T", ""},
        {"U", 3, "U", ""},  // remapped
        {"", 3, "U", ""},
        {"", 10, "", "Protocol error: Topic alias 10 not found"},
    };
    TopicAliases aliases(10);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        codec::PublishPacket p;
        p.topic = s.topic;
        // Asks whether an alias is present, not whether it is nonzero, so that alias 0 reaches the
        // packet.
        if (s.alias) {
            ASSERT_TRUE(p.properties.add_integer(codec::PropertyId::TopicAlias, *s.alias));
        }
        // Fills in the topic in `p` itself; the result is used only for success or the error.
        auto r = aliases.resolve(p);
        if (s.expect_error.empty()) {
            ASSERT_TRUE(r) << "step " << i << ": " << r.error().to_string();
            EXPECT_EQ(p.topic, s.expect_topic) << "step " << i;
            EXPECT_EQ(p.properties.integer(codec::PropertyId::TopicAlias), s.alias) << "alias stays in the packet";
        } else {
            ASSERT_FALSE(r) << "step " << i;
            EXPECT_EQ(r.error().to_string(), s.expect_error) << "step " << i;
        }
    }
}

TEST(KeepAliveTest, DeadlinesWithAndWithoutKeepAlive) {
    using namespace std::chrono_literals;
    const time::MonoTime t0{std::chrono::seconds(100)};
    struct Case {
        std::chrono::seconds keep_alive;
        std::chrono::milliseconds alive_at;  // still alive at t0 + this
    };
    // The limit is one and a half times the keep alive, so 60 s gives 90 s and 1 s gives 1.5 s;
    // zero gives a fixed 300 s. The deadline itself still counts as alive, and one millisecond
    // later does not.
    for (const Case& c : std::vector<Case>{{60s, 90'000ms}, {1s, 1'500ms}, {0s, 300'000ms}}) {
        KeepAlive ka(c.keep_alive, t0);
        EXPECT_FALSE(ka.expired(t0 + c.alive_at)) << c.keep_alive.count();
        EXPECT_TRUE(ka.expired(t0 + c.alive_at + 1ms)) << c.keep_alive.count();
    }

    // With a keep alive only packets from the client count.
    KeepAlive ka(10s, t0);
    // Does not move the deadline, which stays at t0 + 15s.
    ka.on_activity(t0 + 14s);
    EXPECT_TRUE(ka.expired(t0 + 15s + 1ms));
    ka.on_packet(t0 + 14s);
    // The packet at 14 s moves the deadline to 14 + 15 = 29 s, and the earlier expired() result
    // does not stick.
    EXPECT_FALSE(ka.expired(t0 + 29s));

    // Without one, any activity does.
    KeepAlive zombie(0s, t0);
    zombie.on_activity(t0 + 200s);
    EXPECT_FALSE(zombie.expired(t0 + 499s));
    // The activity at 200 s starts the 300 s anew.
    EXPECT_EQ(zombie.deadline(), t0 + 500s);
}

}  // namespace
}  // namespace quenlo::session
