/*
 * Exercises the retained store through MessageRouter's public calls: messages go in by
 * update_retained, route or load_retained and are read back with retained_matching, has_retained
 * and retained_count. Routers are built without storage or over a memory backend, so both places a
 * message can live are covered. Where expiry matters, the router gets a hand-moved clock, so no
 * test sleeps.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "broker/router/message_router.hpp"
#include "broker/router/test_outbox.hpp"
#include "broker/storage/broker_storage.hpp"
#include "log/log.hpp"

namespace quenlo::broker::router {
namespace {

using codec::QoS;
using test::publish;
using namespace std::chrono_literals;

// A wall clock the test moves by hand.
struct Wall {
    storage::SystemTime now = storage::SystemTime(std::chrono::seconds(1'700'000'000));
    storage::NowFn fn() {
        // The function captures this, so the Wall must outlive the router that holds it and must
        // not be moved.
        return [this] { return now; };
    }
};

// Sorted because the order in which the maps are walked is no part of the result; expected lists
// must therefore be written in sorted order.
std::vector<std::string> topics_of(const std::vector<codec::PublishPacket>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.topic.str());
    std::sort(out.begin(), out.end());
    return out;
}

// The final true is the retain flag. update_retained does not look at it, but route stores a
// message only when it is set.
codec::PublishPacket retained(std::string topic, std::string payload, QoS qos = QoS::AtMostOnce) {
    return publish(std::move(topic), std::move(payload), qos, true);
}

TEST(Retained, StoresReplacesAndDeletesByTopic) {
    // The same steps run against the router's own map and then the backend's map, and must look
    // identical from outside.
    for (bool with_memory_backend : {false, true}) {
        SCOPED_TRACE(with_memory_backend ? "memory backend" : "no storage");
        log::Capture logs;
        auto storage = with_memory_backend
                           ? std::make_shared<storage::BrokerStorage>(std::make_unique<storage::MemoryBackend>())
                           : nullptr;
        MessageRouter router(storage);
        // Deleting a topic that was never stored is harmless: it is still logged and yields no
        // storage write.
        EXPECT_TRUE(router.update_retained(retained("none", "")).empty());
        EXPECT_TRUE(logs.contains(log::Level::Debug, "quenlo::broker::router", "Deleted retained message for topic: none"));

        (void)router.update_retained(retained("t", "one"));
        (void)router.update_retained(retained("t", "two", QoS::AtLeastOnce));
        // The second publish replaced the first, so one entry remains, with the newer payload and
        // QoS.
        EXPECT_EQ(router.retained_count(), 1u);
        EXPECT_TRUE(router.has_retained("t"));
        auto found = router.retained_matching("t");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].payload.view(), "two");
        EXPECT_EQ(found[0].qos, QoS::AtLeastOnce);
        EXPECT_TRUE(found[0].retain);
        EXPECT_FALSE(found[0].packet_id);

        if (with_memory_backend) {
            // retained_count adds both maps and cannot tell where the message lives, so the
            // backend's map is inspected directly. The lock ends with this block, before the next
            // update.
            const auto& store = *storage->memory()->retained();
            std::shared_lock lock(store.mutex);
            EXPECT_EQ(store.map.size(), 1u) << "the backend's map is the live set";
        }
        (void)router.update_retained(retained("t", ""));
        EXPECT_EQ(router.retained_count(), 0u);
        EXPECT_FALSE(router.has_retained("t"));
    }
}

// A retained publish goes through update_retained and then deliver, so one route call must leave a
// stored message and also reach the current subscriber.
TEST(Retained, RoutingARetainedPublishUpdatesTheStoreBeforeDelivering) {
    MessageRouter router;
    auto box = std::make_shared<test::RecordingOutbox>();
    router.register_client("s", box);
    SubscribeRequest r;
    r.client_id = "s";
    r.filter = "t";
    ASSERT_TRUE(router.subscribe(r));
    (void)router.route(retained("t", "v"), std::nullopt, false);
    EXPECT_TRUE(router.has_retained("t"));
    ASSERT_EQ(box->count(), 1u);
    // Retained messages never take the fast path; the flag is cleared by the per-record rule in
    // deliver_to_client.
    EXPECT_FALSE(box->messages()[0].retain) << "Retain As Published is off";
}

TEST(Retained, ReplayCarriesTheRemainingExpiryAndSkipsExpiredMessages) {
    Wall wall;
    MessageRouter router(nullptr, wall.fn());
    auto p = retained("t", "v");
    ASSERT_TRUE(p.properties.add_integer(codec::PropertyId::MessageExpiryInterval, 60));
    p.properties.add_user_property("k", "v");
    ASSERT_TRUE(p.properties.add_string(codec::PropertyId::ContentType, "text/plain"));
    (void)router.update_retained(p);

    wall.now += 20500ms;
    auto found = router.retained_matching("#");
    ASSERT_EQ(found.size(), 1u);
    // 60 s less 20.5 s leaves 39.5 s, and only whole seconds are sent, hence 39.
    EXPECT_EQ(found[0].properties.integer(codec::PropertyId::MessageExpiryInterval), 39u);
    EXPECT_EQ(found[0].properties.first_user_property("k"), codec::SharedString("v"));
    EXPECT_EQ(found[0].properties.string(codec::PropertyId::ContentType), codec::SharedString("text/plain"));

    wall.now += 40500ms;  // 61 s after storing
    // "#" scans the map while "t" is looked up directly. Each path has its own expiry check, so
    // both are tried.
    EXPECT_TRUE(router.retained_matching("#").empty());
    EXPECT_TRUE(router.retained_matching("t").empty());
    EXPECT_EQ(router.retained_count(), 1u) << "expired entries count until removed";
    EXPECT_TRUE(router.has_retained("t"));
}

// The cases cover the three ways retained_records selects: the "#" shortcut, the level-by-level
// match for other wildcards, and the direct lookup for "a/b" and "c".
TEST(Retained, FiltersSelectTopicsLikeSubscriptions) {
    MessageRouter router;
    for (const char* t : {"a", "a/b", "a/b/c", "$SYS/x", "b"}) (void)router.update_retained(retained(t, "v"));
    struct Case {
        const char* filter;
        std::vector<std::string> topics;
    };
    // "#" leaves out "$SYS/x", which needs a filter that names "$SYS". "a/#" includes the parent
    // "a", and "+" takes exactly one level, so "a/b" is not among its topics.
    const std::vector<Case> cases = {
        {"#", {"a", "a/b", "a/b/c", "b"}},
        {"a/#", {"a", "a/b", "a/b/c"}},
        {"+/b", {"a/b"}},
        {"a/b", {"a/b"}},
        {"$SYS/#", {"$SYS/x"}},
        {"+", {"a", "b"}},
        {"c", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(topics_of(router.retained_matching(c.filter)), c.topics) << c.filter;
}

TEST(Retained, SysTopicsStayInMemoryAndOutOfStorage) {
    auto storage = std::make_shared<storage::BrokerStorage>(std::make_unique<storage::MemoryBackend>());
    MessageRouter router(storage);
    (void)router.update_retained(retained("$SYS/broker/uptime", "5"));
    (void)router.update_retained(retained("plain", "v"));
    {
        const auto& store = *storage->memory()->retained();
        std::shared_lock lock(store.mutex);
        // Only "plain" reached the backend; the "$SYS/" message went to the router's own map.
        EXPECT_EQ(store.map.size(), 1u);
        EXPECT_TRUE(store.map.contains("plain"));
    }
    // One message in each map, so the total is 2.
    EXPECT_EQ(router.retained_count(), 2u);
    EXPECT_TRUE(router.has_retained("$SYS/broker/uptime"));
    EXPECT_EQ(topics_of(router.retained_matching("$SYS/#")), std::vector<std::string>{"$SYS/broker/uptime"});
    (void)router.update_retained(retained("$SYS/broker/uptime", ""));
    // The delete went to the router's own map and left "plain" in the backend.
    EXPECT_EQ(router.retained_count(), 1u);
}

// Messages handed over at start-up must be served like published ones, with payload and QoS
// intact.
TEST(Retained, LoadedMessagesAreServed) {
    MessageRouter router;
    storage::RetainedMessage m;
    m.topic = "loaded/topic";
    m.payload = {'h', 'i'};
    m.qos = QoS::ExactlyOnce;
    router.load_retained({m});
    EXPECT_EQ(router.retained_count(), 1u);
    // The wildcard forces a scan, so this also shows that the message was stored under its topic.
    auto found = router.retained_matching("loaded/+");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].payload.view(), "hi");
    EXPECT_EQ(found[0].qos, QoS::ExactlyOnce);
}

}  // namespace
}  // namespace quenlo::broker::router
