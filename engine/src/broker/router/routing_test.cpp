/*
 * Runs messages through a MessageRouter and checks which outboxes get a copy, at what QoS and with
 * which flags, and what is parked in storage. The usual path is a Fixture whose add() connects and
 * subscribes clients, then route(), which fills the recording outboxes, then received(), which
 * flattens them into sorted Got values to compare. A client is taken offline with
 * unregister_client(id, true), which leaves its subscriptions in the router, and parked copies are
 * read back with queued(). Outbox contents, the share group position and remembered payloads build
 * up within one router, so the order of calls in a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "broker/config/broker_config.hpp"
#include "broker/router/message_router.hpp"
#include "broker/router/test_outbox.hpp"
#include "broker/storage/broker_storage.hpp"
#include "log/log.hpp"

namespace quenlo::broker::router {
namespace {

using codec::ProtocolVersion;
using codec::QoS;
using test::publish;
using test::RecordingOutbox;

// One subscription in table form. The tables fill it by position, so the order of the members is
// part of every row: {"c1", "a/b", q1, false, false, 1} means no_local false, retain_as_published
// false, identifier 1. A member added in the middle would shift the later values silently where
// the types convert.
struct Sub {
    std::string client;
    std::string filter;
    QoS qos = QoS::AtMostOnce;
    bool no_local = false;
    bool retain_as_published = false;
    std::optional<std::uint32_t> subscription_id;
    ProtocolVersion version = ProtocolVersion::V5;
};

// One delivered copy reduced to what the tables compare. Topic and payload are left out, so tests
// that care about them read the outbox directly. A shorter initializer such as {"peer",
// QoS::AtMostOnce} gives retain false and no identifier.
struct Got {
    std::string client;
    QoS qos;
    bool retain;
    std::optional<std::uint32_t> subscription_id;
    ProtocolVersion version = ProtocolVersion::V5;

    // Ties references to the members, without copying the string, so the result must be used while
    // this object lives. Ordering and equality share it: a member left out here would be ignored
    // by the comparisons.
    auto key() const { return std::tie(client, qos, retain, subscription_id, version); }
    bool operator<(const Got& o) const { return key() < o.key(); }
    bool operator==(const Got& o) const { return key() == o.key(); }
};

// Used by gtest to print a mismatch: client c1 at QoS 1 with retain and identifier 2 reads
// c1/q1/r/id2. The int() keeps a byte-sized QoS value from being printed as a character.
std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << g.client << "/q" << int(codec::qos_value(g.qos)) << (g.retain ? "/r" : "")
              << (g.subscription_id ? "/id" + std::to_string(*g.subscription_id) : "")
              << (g.version == ProtocolVersion::V311 ? "/v4" : "");
}

// Leaves change_only and retain_handling at the defaults of SubscribeRequest; tests that need
// other values set them on the result before subscribing.
SubscribeRequest request(const Sub& s) {
    SubscribeRequest r;
    r.client_id = s.client;
    r.filter = s.filter;
    r.qos = s.qos;
    r.no_local = s.no_local;
    r.retain_as_published = s.retain_as_published;
    r.subscription_id = s.subscription_id;
    r.protocol_version = s.version;
    return r;
}

// A router with every client of `subs` registered.
struct Fixture {
    // A null storage is the default, so a fixture parks nothing unless a test hands it a store.
    explicit Fixture(std::shared_ptr<storage::BrokerStorage> storage = nullptr) : router(std::move(storage)) {}

    // Connecting the same client again puts a new outbox in the map and registers it in place of
    // the old one; a pointer returned earlier then still works but is no longer what received()
    // reads. With past_capacity set, a full outbox goes on taking acknowledged copies.
    std::shared_ptr<RecordingOutbox> connect(const std::string& client, std::size_t capacity = SIZE_MAX,
                                             bool past_capacity = false) {
        auto& box = outboxes[client];
        box = std::make_shared<RecordingOutbox>(capacity, past_capacity);
        router.register_client(client, box);
        return box;
    }
    // Clients that already have an outbox are not connected again, so a test that wants a limited
    // capacity calls connect() first. A failed ASSERT here leaves add() but not the test that
    // called it.
    void add(const std::vector<Sub>& subs) {
        for (const Sub& s : subs) {
            if (!outboxes.contains(s.client)) connect(s.client);
            ASSERT_TRUE(router.subscribe(request(s)).has_value());
        }
    }
    // Sorted because the order of delivery between clients is not what the tables check.
    // Duplicates stay in the list, so two equal copies differ from one.
    std::vector<Got> received() {
        std::vector<Got> out;
        for (auto& [client, box] : outboxes)
            for (const OutgoingMessage& m : box->messages())
                out.push_back({client, m.qos, m.retain, m.subscription_id, m.protocol_version});
        std::sort(out.begin(), out.end());
        return out;
    }

    MessageRouter router;
    // Entries stay after unregister_client, which lets a test count what a departed client still
    // got. The map also gives a fixed order by client name when a test walks over it.
    std::map<std::string, std::shared_ptr<RecordingOutbox>> outboxes;
};

// Table of matching rules, one published message per row. The copy's QoS is the lower of the
// granted and the published one: a QoS 2 message to subscriptions of QoS 0, 1 and 2 arrives as 0,
// 1 and 2.
TEST(Routing, DeliversToTheSubscriptionsATopicReaches) {
    const QoS q0 = QoS::AtMostOnce, q1 = QoS::AtLeastOnce, q2 = QoS::ExactlyOnce;
    struct Case {
        const char* name;
        std::vector<Sub> subs;
        std::string topic;
        QoS qos = q0;
        bool retain = false;
        // Passed to route() as the publishing client, which No Local is compared with; {} in a row
        // means that no client is named.
        std::optional<std::string> sender;
        std::vector<Got> expected;
    };
    // Two pairs of rows are easy to break. The filters a/b and # of one client give one copy at
    // QoS 0 with no options, but two at QoS 1, so the two delivery paths differ on purpose. Where
    // the group g has members on a/+ and a/b, the whole group gets one copy, and the row pins it
    // to c2 on the exact filter although c1 subscribed first.
    const std::vector<Case> cases = {
        {"exact filter", {{"c1", "a/b"}, {"c2", "a/c"}}, "a/b", q0, false, {}, {{"c1", q0, false, {}}}},
        {"wildcards",
         {{"c1", "a/+"}, {"c2", "a/#"}, {"c3", "+/b"}, {"c4", "#"}, {"c5", "a/c"}, {"c6", "a/b/+"}},
         "a/b",
         q0,
         false,
         {},
         {{"c1", q0, false, {}}, {"c2", q0, false, {}}, {"c3", q0, false, {}}, {"c4", q0, false, {}}}},
        {"dollar topics skip leading wildcards",
         {{"c1", "#"}, {"c2", "+/broker/uptime"}, {"c3", "$SYS/#"}, {"c4", "$SYS/broker/+"}},
         "$SYS/broker/uptime",
         q0,
         false,
         {},
         {{"c3", q0, false, {}}, {"c4", q0, false, {}}}},
        {"one member of a share group",
         {{"c1", "$share/g/a/b"}, {"c2", "$share/g/a/b"}, {"c3", "a/b"}},
         "a/b",
         q0,
         false,
         {},
         {{"c1", q0, false, {}}, {"c3", q0, false, {}}}},
        {"each share group once",
         {{"c1", "$share/g/a/+"}, {"c2", "$share/h/a/b"}},
         "a/b",
         q0,
         false,
         {},
         {{"c1", q0, false, {}}, {"c2", q0, false, {}}}},
        {"a group name spans filters", {{"c1", "$share/g/a/+"}, {"c2", "$share/g/a/b"}}, "a/b", q0, false, {},
         {{"c2", q0, false, {}}}},
        {"no local skips the publisher only",
         {{"c1", "a/b", q1, true}, {"c2", "a/b", q1, true}},
         "a/b",
         q1,
         false,
         "c1",
         {{"c2", q1, false, {}}}},
        {"overlapping subscriptions each with its identifier",
         {{"c1", "a/b", q1, false, false, 1}, {"c1", "a/+", q1, false, false, 2}},
         "a/b",
         q1,
         false,
         {},
         {{"c1", q1, false, 1}, {"c1", q1, false, 2}}},
        {"granted QoS caps the copy",
         {{"c0", "t", q0}, {"c1", "t", q1}, {"c2", "t", q2}},
         "t",
         q2,
         false,
         {},
         {{"c0", q0, false, {}}, {"c1", q1, false, {}}, {"c2", q2, false, {}}}},
        {"publish QoS caps the copy", {{"c2", "t", q2}}, "t", q1, false, {}, {{"c2", q1, false, {}}}},
        {"retain as published",
         {{"keep", "t", q0, false, true}, {"clear", "t", q0, false, false}},
         "t",
         q0,
         true,
         {},
         {{"clear", q0, false, {}}, {"keep", q0, true, {}}}},
        {"simple exact and hash subscriptions of one client give one copy",
         {{"c1", "a/b"}, {"c1", "#"}},
         "a/b",
         q0,
         false,
         {},
         {{"c1", q0, false, {}}}},
        {"the same pair on the full path gives one copy per subscription",
         {{"c1", "a/b", q1}, {"c1", "#", q1}},
         "a/b",
         q1,
         false,
         {},
         {{"c1", q1, false, {}}, {"c1", q1, false, {}}}},
        {"hash-only subscribers of a topic without exact filter", {{"c1", "#"}, {"c2", "#"}}, "x/y", q0, false, {},
         {{"c1", q0, false, {}}, {"c2", q0, false, {}}}},
        {"MQTT 3.1.1 subscriber gets its protocol form",
         {{"old", "t", q1, false, false, {}, ProtocolVersion::V311}},
         "t",
         q1,
         false,
         {},
         {{"old", q1, false, {}, ProtocolVersion::V311}}},
    };
    for (const Case& c : cases) {
        // A new router for each row, so neither subscriptions nor a share group's position carry
        // over from the row before.
        Fixture f;
        f.add(c.subs);
        // All subscribers are online with room to spare and there is no storage, so nothing may be
        // left for the caller to write.
        auto writes = f.router.route(publish(c.topic, "p", c.qos, c.retain), c.sender, false);
        EXPECT_TRUE(writes.empty()) << c.name;
        // The row is const, so a copy is sorted into the order that received() returns.
        auto expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(f.received(), expected) << c.name;
    }
}

// The subscribers share one body, so whatever differs between them has to sit beside it.
// Identifier 9 belongs to b alone: it travels in b's OutgoingMessage and joins the properties when
// to_publish() builds the packet, while a's packet has none.
TEST(Routing, CopiesShareOneBodyWithoutPublisherPacketIdOrTopicAlias) {
    Fixture f;
    f.add({{"a", "t", QoS::AtLeastOnce}, {"b", "t", QoS::AtLeastOnce, false, false, 9}});
    auto p = publish("t", "payload", QoS::AtLeastOnce);
    // The DUP flag and the topic alias have a meaning on the publisher's own connection only, so
    // they must not reach a subscriber. The user property and the payload belong to the message
    // and must.
    p.dup = true;
    ASSERT_TRUE(p.properties.add_integer(codec::PropertyId::TopicAlias, 3));
    p.properties.add_user_property("k", "v");
    (void)f.router.route(p, std::nullopt, false);
    const auto a = f.outboxes["a"]->messages();
    const auto b = f.outboxes["b"]->messages();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].body, b[0].body) << "one body for every subscriber";
    const codec::PublishPacket pa = a[0].to_publish();
    EXPECT_FALSE(pa.packet_id);
    EXPECT_FALSE(pa.dup);
    EXPECT_FALSE(pa.properties.contains(codec::PropertyId::TopicAlias));
    EXPECT_EQ(pa.properties.first_user_property("k"), codec::SharedString("v"));
    EXPECT_EQ(pa.payload.view(), "payload");
    EXPECT_TRUE(pa.properties.subscription_identifiers().empty());
    EXPECT_EQ(b[0].to_publish().properties.subscription_identifiers(), std::vector<std::uint32_t>{9});
}

// The group's counter picks a member by its remainder: with three online, counters 0 to 3 give m1,
// m2, m3 and m1 again. When m2 leaves, the counter goes on from 4 and is divided by the two
// members still online, so the turn depends on the total routed so far.
TEST(Routing, ShareGroupRoundRobinSkipsOfflineMembers) {
    Fixture f;
    f.add({{"m1", "$share/g/t"}, {"m2", "$share/g/t"}, {"m3", "$share/g/t"}});
    std::vector<std::string> order;
    // Empties every outbox before routing, so a box with something in it afterwards marks the
    // receiver of this one message. Two receivers would add two names and fail the comparison.
    auto route_and_note = [&] {
        for (auto& [c, box] : f.outboxes) box->clear();
        (void)f.router.route(publish("t"), std::nullopt, false);
        for (auto& [c, box] : f.outboxes)
            if (box->count()) order.push_back(c);
    };
    for (int i = 0; i < 4; ++i) route_and_note();
    EXPECT_EQ(order, (std::vector<std::string>{"m1", "m2", "m3", "m1"}));

    // The second argument true keeps the subscription in the group while the client is away, so m2
    // has to be skipped, not merely be absent.
    f.router.unregister_client("m2", true);
    order.clear();
    route_and_note();  // counter 4: 4 mod 2 -> m1
    route_and_note();  // counter 5 -> m3
    EXPECT_EQ(order, (std::vector<std::string>{"m1", "m3"}));
}

// Built on the memory backend so that queued() can look inside it.
std::shared_ptr<storage::BrokerStorage> memory_storage() {
    return std::make_shared<storage::BrokerStorage>(std::make_unique<storage::MemoryBackend>());
}

// Reads the backend directly and not through a coroutine, so a test can check the queue right
// after route() returns.
std::vector<storage::QueuedMessage> queued(const std::shared_ptr<storage::BrokerStorage>& s, const std::string& c) {
    return s->memory()->get_queued_messages(c);
}

// With no member online the message waits for the first one alone, at the lower of the two QoS
// levels: member 2 and publish 1 park it at 1. When either side is 0 the result is 0, and nothing
// is parked.
TEST(Routing, OfflineShareGroupParksWithItsFirstMemberAtTheLowerQoS) {
    struct Case {
        const char* name;
        QoS member_qos;
        QoS publish_qos;
        bool with_storage;
        // Empty when the row expects nothing in the queue.
        std::optional<QoS> queued_as;
    };
    const std::vector<Case> cases = {
        {"QoS 1 both", QoS::AtLeastOnce, QoS::AtLeastOnce, true, QoS::AtLeastOnce},
        {"member QoS 2, publish QoS 1", QoS::ExactlyOnce, QoS::AtLeastOnce, true, QoS::AtLeastOnce},
        {"QoS 0 publish is not parked", QoS::AtLeastOnce, QoS::AtMostOnce, true, std::nullopt},
        {"QoS 0 member is not parked", QoS::AtMostOnce, QoS::AtLeastOnce, true, std::nullopt},
        {"no storage", QoS::AtLeastOnce, QoS::AtLeastOnce, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // Created even for the row without storage, where the router is not given it; the same
        // queue checks then show that it stays empty.
        auto storage = memory_storage();
        Fixture f(c.with_storage ? storage : nullptr);
        f.add({{"first", "$share/g/t", c.member_qos}, {"second", "$share/g/t", c.member_qos}});
        f.router.unregister_client("first", true);
        f.router.unregister_client("second", true);
        (void)f.router.route(publish("t", "p", c.publish_qos), std::nullopt, false);
        const auto q = queued(storage, "first");
        // Must be fatal, since q[0] is read below when a message is expected.
        ASSERT_EQ(q.size(), c.queued_as ? 1u : 0u) << c.name;
        if (c.queued_as) {
            EXPECT_EQ(q[0].qos, *c.queued_as) << c.name;
        }
        EXPECT_TRUE(queued(storage, "second").empty()) << c.name;
    }
}

// An offline client and an online one whose outbox is full are treated alike here: the copy is
// parked if the lower of granted and published QoS is at least 1, and dropped at 0. Granted 1 and
// published 2 park at 1.
TEST(Routing, OfflineAndOverflowingSubscribersGetTheQueuedPath) {
    struct Case {
        const char* name;
        bool online;
        std::size_t capacity;
        QoS granted;
        QoS published;
        std::optional<QoS> queued_as;
    };
    const QoS q0 = QoS::AtMostOnce, q1 = QoS::AtLeastOnce, q2 = QoS::ExactlyOnce;
    const std::vector<Case> cases = {
        {"offline, QoS 1 both", false, 0, q1, q1, q1},
        {"offline, QoS 0 publish to QoS 1 subscription is dropped", false, 0, q1, q0, std::nullopt},
        {"offline, QoS 2 publish to QoS 1 subscription", false, 0, q1, q2, q1},
        {"offline, QoS 0 subscription", false, 0, q0, q2, std::nullopt},
        {"full channel, QoS 1", true, 0, q1, q1, q1},
        {"full channel, QoS 0 is lost", true, 0, q1, q0, std::nullopt},
    };
    for (const Case& c : cases) {
        auto storage = memory_storage();
        Fixture f(storage);
        // Comes before add(), which would otherwise connect the client with unlimited room.
        // Capacity 0 makes the outbox full from the first message on.
        f.connect("s", c.capacity);
        f.add({{"s", "t", c.granted}});
        if (!c.online) f.router.unregister_client("s", true);
        (void)f.router.route(publish("t", "p", c.published), std::nullopt, false);
        const auto q = queued(storage, "s");
        ASSERT_EQ(q.size(), c.queued_as ? 1u : 0u) << c.name;
        if (c.queued_as) {
            EXPECT_EQ(q[0].qos, *c.queued_as) << c.name;
            // A parked copy has not been sent yet, so it carries no packet identifier.
            EXPECT_FALSE(q[0].packet_id) << c.name;
        }
    }
}

// The QoS 0 message has to go first: the capture keeps what was logged, so after the QoS 1 loss
// the check for an absent entry could no longer hold.
TEST(Routing, FullChannelWithoutStorageIsLoggedForQoS1Only) {
    log::Capture logs;
    Fixture f;
    f.connect("s", 0);
    f.add({{"s", "t", QoS::AtLeastOnce}});
    (void)f.router.route(publish("t", "p", QoS::AtMostOnce), std::nullopt, false);
    EXPECT_FALSE(logs.contains(log::Level::Debug, "quenlo::broker::router", "Client queue is full and storage is unavailable"));
    (void)f.router.route(publish("t", "p", QoS::AtLeastOnce), std::nullopt, false);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "quenlo::broker::router", "Client queue is full and storage is unavailable"));
}

// Without storage a QoS 1 copy that finds a slow subscriber's channel full is
// lost. Each overflow episode gives one warning with the number lost: when a
// copy gets through again, or when the client leaves the router.
TEST(Routing, LossesOfAFullChannelWithoutStorageAreWarnedOncePerEpisode) {
    log::Capture logs(log::Level::Warn);
    Fixture f;
    // Room for two copies, so of the four QoS 1 messages routed below two are lost.
    auto box = f.connect("s", 2);
    f.add({{"s", "t", QoS::AtLeastOnce}});
    // Returns all matching warnings since the start of the test, not the new ones, so the second
    // episode is found at index 1. The prefix keeps other warnings out of the count.
    auto warnings = [&] {
        std::vector<std::string> out;
        for (const auto& e : logs.events())
            if (e.message.starts_with("Outbound queue of client s was full")) out.push_back(e.message);
        return out;
    };
    auto route = [&](int n, QoS qos) {
        for (int i = 0; i < n; ++i) (void)f.router.route(publish("t", "p", qos), std::nullopt, false);
    };
    route(4, QoS::AtLeastOnce);  // two taken, two lost
    route(1, QoS::AtMostOnce);   // not counted
    EXPECT_TRUE(warnings().empty()) << "the episode goes on";

    box->clear();  // the subscriber drained its channel
    // The first copy that fits ends the episode and reports its two losses. Both copies fit, which
    // fills the outbox again and sets up the next episode.
    route(2, QoS::AtLeastOnce);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("dropped 2 QoS 1 and 2 messages"), std::string::npos) << warnings()[0];

    // Nothing was drained since, so all three are lost. No later copy gets through to report them,
    // and unregistering the client has to do it.
    route(3, QoS::AtLeastOnce);
    f.router.unregister_client("s", true);
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_NE(warnings()[1].find("dropped 3 QoS 1 and 2 messages"), std::string::npos) << warnings()[1];
}

// A connection's full channel takes QoS 1 and 2 copies past its capacity,
// with or without storage, and the subscriber is named once to the caller
// (its publisher waits for it); QoS 0 copies are still dropped, and nothing
// is parked.
TEST(Routing, FullChannelTakesAcknowledgedCopiesAndNamesTheSlowSubscriber) {
    for (const bool with_storage : {true, false}) {
        SCOPED_TRACE(with_storage ? "storage" : "no storage");
        auto storage = with_storage ? memory_storage() : nullptr;
        Fixture f(storage);
        // Capacity 0 makes it full at once, while the last argument lets it take acknowledged
        // copies all the same.
        auto slow = f.connect("slow", 0, true);
        auto fast = f.connect("fast");
        // The slow client matches twice, through t and #, so one QoS 2 message makes two copies
        // for it. That is what tests that its name is given once and not once per copy.
        f.add({{"slow", "t", QoS::AtLeastOnce}, {"slow", "#", QoS::ExactlyOnce}, {"fast", "t", QoS::AtLeastOnce}});

        // The same list goes into both calls. It has to be empty after the QoS 0 message for the
        // later size of 1 to come from the QoS 2 message alone.
        SlowSubscribers named;
        (void)f.router.route(publish("t", "p", QoS::AtMostOnce), std::nullopt, false, &named);
        EXPECT_EQ(slow->count(), 0u);
        EXPECT_TRUE(named.empty());

        (void)f.router.route(publish("t", "p", QoS::ExactlyOnce), std::nullopt, false, &named);
        EXPECT_EQ(slow->count(), 2u) << "one copy per matching record";
        // One copy from each of the two messages, as this outbox was not cleared between them.
        EXPECT_EQ(fast->count(), 2u);
        ASSERT_EQ(named.size(), 1u);
        // The list holds pointers to the base type, so the recording outbox is cast before the two
        // are compared.
        EXPECT_EQ(named[0], std::static_pointer_cast<ClientOutbox>(slow));
        if (storage) {
            EXPECT_TRUE(queued(storage, "slow").empty());
        }
    }
}

// The origin is read from a user property of the message, not from the sender argument, which is
// empty here; it therefore works without No Local. With the key unset, the same message reaches
// alice too.
TEST(Routing, EchoSuppressionSkipsTheNamedOrigin) {
    Fixture f;
    f.router.set_echo_suppression_key("x-origin-client-id");
    f.add({{"alice", "t"}, {"bob", "t"}});
    auto p = publish("t");
    p.properties.add_user_property("x-origin-client-id", "alice");
    p.properties.add_user_property("x-origin-client-id", "bob");  // only the first counts
    (void)f.router.route(p, std::nullopt, false);
    EXPECT_EQ(f.outboxes["alice"]->count(), 0u);
    EXPECT_EQ(f.outboxes["bob"]->count(), 1u);

    f.router.set_echo_suppression_key(std::nullopt);
    (void)f.router.route(p, std::nullopt, false);
    EXPECT_EQ(f.outboxes["alice"]->count(), 1u);
}

// The last payload is remembered per topic, and nothing older. On s/1 the sequence a, a, b, b, a
// gives a, b, a: the final a counts as a change because b came between. The b on s/2 is sent
// although s/1 just had the same payload.
TEST(Routing, ChangeOnlyDeliversOnlyChangedPayloadsPerTopic) {
    Fixture f;
    f.connect("c");
    SubscribeRequest r = request({"c", "s/#"});
    r.change_only = true;
    ASSERT_TRUE(f.router.subscribe(r));
    f.add({{"plain", "s/#"}});
    const std::vector<std::pair<std::string, std::string>> sends = {
        {"s/1", "a"}, {"s/1", "a"}, {"s/1", "b"}, {"s/2", "b"}, {"s/1", "b"}, {"s/1", "a"},
    };
    for (const auto& [topic, payload] : sends) (void)f.router.route(publish(topic, payload), std::nullopt, false);
    std::vector<std::string> got;
    for (const auto& m : f.outboxes["c"]->messages())
        got.push_back(m.body->topic.str() + "=" + std::string(m.body->payload.view()));
    EXPECT_EQ(got, (std::vector<std::string>{"s/1=a", "s/1=b", "s/2=b", "s/1=a"}));
    // The subscriber without the option gets all six, which shows that filtering for one client
    // leaves another on the same filter alone.
    EXPECT_EQ(f.outboxes["plain"]->count(), sends.size());
}

// Were the hash stored before the send is known to succeed, the second identical message would be
// taken for a repeat and the client would not get the value at all.
TEST(Routing, ChangeOnlyHashIsRecordedOnlyAfterASuccessfulSend) {
    Fixture f;
    auto box = f.connect("c", 0);
    SubscribeRequest r = request({"c", "t"});
    r.change_only = true;
    ASSERT_TRUE(f.router.subscribe(r));
    (void)f.router.route(publish("t", "same"), std::nullopt, false);  // channel full: lost, not recorded
    EXPECT_FALSE(f.router.change_only_state("c"));
    // Replaces the full outbox with an unlimited one. The change-only subscription stays in the
    // router, so the repeated payload is tested against the same subscription.
    auto open = f.connect("c");
    (void)f.router.route(publish("t", "same"), std::nullopt, false);
    EXPECT_EQ(open->count(), 1u);
}

// Keeps the topics it is offered, in order, and ignores the list of slow subscribers.
struct RecordingBridge : BridgeHook {
    void handle_outgoing(const codec::PublishPacket& p, SlowSubscribers*) override { topics.push_back(p.topic.str()); }
    std::vector<std::string> topics;
};

// The last argument of route() says whether the message is offered to the bridges. Of the first
// three, "before" comes when no bridge is set and "from-bridge" passes false, which leaves
// "local".
TEST(Routing, OffersToTheBridgesOnlyWhenAskedAndWhileTheyExist) {
    Fixture f;
    auto bridge = std::make_shared<RecordingBridge>();
    (void)f.router.route(publish("before"), std::nullopt, true);
    f.router.set_bridge_manager(bridge);
    (void)f.router.route(publish("local"), std::nullopt, true);
    (void)f.router.route(publish("from-bridge"), std::nullopt, false);
    EXPECT_EQ(bridge->topics, std::vector<std::string>{"local"});
    std::weak_ptr<RecordingBridge> weak = bridge;
    // Drops the test's owning pointer. The weak pointer can only be expired afterwards if the
    // router does not keep the bridge alive, and routing once more shows that it copes with one
    // that is gone.
    bridge.reset();
    (void)f.router.route(publish("after"), std::nullopt, true);
    EXPECT_TRUE(weak.expired());
}

// The local message reaches all three clients. The one from this broker's own bridge reaches plain
// alone. Those published by peer and declared go to plain and not to the other bridge, but peer
// gets its own back while declared does not. The retained one reaches all three, with the flag
// kept for the two bridges and cleared for plain.
TEST(Routing, WhatCameInOverABridgeIsNotSentOnToAnotherBrokersBridge) {
    Fixture f;
    f.connect("peer")->set_bridge_peer(true);             // known by its client identifier
    f.connect("declared")->set_bridge_peer(true, true);   // said it is a bridge
    f.add({{"peer", "t", QoS::AtLeastOnce}, {"declared", "t", QoS::AtLeastOnce}, {"plain", "t", QoS::AtLeastOnce}});
    (void)f.router.route(publish("t", "local"), std::nullopt, true);   // a local client's message
    (void)f.router.route(publish("t", "in"), std::nullopt, false);     // through this broker's bridge
    (void)f.router.route(publish("t", "in", QoS::AtLeastOnce), "peer", false);      // published by the peer
    (void)f.router.route(publish("t", "in", QoS::AtLeastOnce), "declared", false);  // and by the other
    (void)f.router.route(publish("t", "retained", QoS::AtLeastOnce, true), std::nullopt, true);
    // The expected list is not sorted here, so it must be written in the order of Got: by client,
    // then QoS, then retain false before true.
    EXPECT_EQ(f.received(), (std::vector<Got>{{"declared", QoS::AtMostOnce},
                                              {"declared", QoS::AtLeastOnce, true},  // never its own
                                              {"peer", QoS::AtMostOnce},
                                              {"peer", QoS::AtLeastOnce},  // its own, as without No Local
                                              {"peer", QoS::AtLeastOnce, true},  // the retain flag kept
                                              {"plain", QoS::AtMostOnce},
                                              {"plain", QoS::AtMostOnce},
                                              {"plain", QoS::AtLeastOnce},
                                              {"plain", QoS::AtLeastOnce},
                                              {"plain", QoS::AtLeastOnce}}));
}

// Passing false removes the client's subscriptions, both the wildcard and the shared one. The
// count of 1 that remains is d's, and the fixture still holds c's outbox to show that it stayed
// empty.
TEST(Routing, UnregisteredFullyReceivesNothingAndLeavesNoFilters) {
    Fixture f;
    f.add({{"c", "a/+"}, {"c", "$share/g/b"}, {"d", "b"}});
    f.router.unregister_client("c", false);
    (void)f.router.route(publish("a/x"), std::nullopt, false);
    (void)f.router.route(publish("b"), std::nullopt, false);
    EXPECT_EQ(f.outboxes["c"]->count(), 0u);
    EXPECT_EQ(f.outboxes["d"]->count(), 1u);
    EXPECT_EQ(f.router.subscription_count(), 1u);
}

// The property name is not set in the configuration, so this also pins its default. The message
// marked as the client's own is suppressed and the unmarked one arrives, giving 1.
TEST(Routing, ConfigurationSetsAndReloadClearsEchoKeyAndRateLimit) {
    config::BrokerConfig cfg;
    cfg.echo_suppression_config.enabled = true;
    cfg.max_outbound_rate_per_client = 1;
    auto router = create_router(cfg, nullptr);
    auto box = std::make_shared<RecordingOutbox>();
    router->register_client("me", box);
    ASSERT_TRUE(router->subscribe(request({"me", "t"})));
    auto own = publish("t");
    own.properties.add_user_property("x-origin-client-id", "me");
    (void)router->route(own, std::nullopt, false);
    (void)router->route(publish("t"), std::nullopt, false);
    EXPECT_EQ(box->count(), 1u) << "own echo suppressed";
    EXPECT_EQ(router->max_outbound_rate(), 1u) << "for the connections to keep";

    cfg.echo_suppression_config.enabled = false;
    cfg.max_outbound_rate_per_client = 0;
    // Applied to the running router: the client and its subscription stay, so the marked message
    // now lands in the same outbox and brings the count to 2.
    router->apply_config(cfg);
    (void)router->route(own, std::nullopt, false);
    EXPECT_EQ(box->count(), 2u);
    EXPECT_EQ(router->max_outbound_rate(), 0u);
}

// The client is not connected, and the refusal must still be about the value. The count of 0 shows
// that a refused request leaves no subscription behind.
TEST(Routing, RetainHandlingAboveTwoIsRefused) {
    Fixture f;
    SubscribeRequest r = request({"c", "t"});
    r.retain_handling = 3;
    auto res = f.router.subscribe(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().to_string(), "Protocol error: Invalid retain_handling value: 3 (must be 0, 1, or 2)");
    EXPECT_EQ(f.router.subscription_count(), 0u);
}

}  // namespace
}  // namespace quenlo::broker::router
