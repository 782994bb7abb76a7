/*
 * Runs the coroutine operations of routing and of the stale-session clean-up to their end and
 * checks both sides of the outcome: what the router holds in memory and what the storage gives
 * back. The routing tests use a file backend in a temporary directory, so that a finished call can
 * be compared with what was really written. The clean-up tests first give clients subscriptions,
 * since only subscribers are candidates, and then vary what may protect them: a connection, a live
 * stored session, a claimed hold or an unreadable session. They cover a memory backend with a
 * fixed clock, a file backend and a router without storage.
 */
#include "broker/router/async_routing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include "broker/config/storage_config.hpp"
#include "broker/router/test_outbox.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/storage/test_dir.hpp"
#include "log/log.hpp"
#include "session/session_holds.hpp"
#include "test_support/run_bounded.hpp"

namespace quenlo::broker::router {
namespace {

using codec::QoS;
using test::publish;

// Turns a coroutine into a plain call, so that a test can check the result on its next line. The
// awaitable is moved in because it is move-only and can be awaited just once.
template <typename T>
T run(boost::asio::awaitable<T> op) {
    return test_support::run_bounded(std::move(op));
}

// Reports a failed creation with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. The caller gets null then, which is why the tests assert the pointer
// before they build a router on it.
std::shared_ptr<storage::BrokerStorage> file_storage(const std::filesystem::path& dir) {
    config::StorageConfig c;
    c.backend = config::StorageBackend::File;
    c.base_dir = dir;
    auto s = run(storage::create_storage(c));
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
}

// Asks twice because in MQTT a filter that starts with a wildcard does not match topics that start
// with "$": "#" alone would miss a $SYS message that had wrongly reached the storage. Sorting
// makes the result independent of the backend's order.
std::vector<std::string> stored_retained_topics(storage::BrokerStorage& s) {
    auto pairs = run(s.get_retained_messages("#"));
    std::vector<std::string> out;
    if (pairs)
        for (const auto& [topic, m] : *pairs) out.push_back(topic);
    auto sys = run(s.get_retained_messages("$SYS/#"));
    if (sys)
        for (const auto& [topic, m] : *sys) out.push_back(topic);
    std::sort(out.begin(), out.end());
    return out;
}

void subscribe(MessageRouter& router, std::string client, std::string filter, QoS qos) {
    SubscribeRequest r;
    r.client_id = std::move(client);
    r.filter = std::move(filter);
    r.qos = qos;
    // A fatal assertion leaves only this helper; the test that called it runs on.
    ASSERT_TRUE(router.subscribe(r));
}

TEST(AsyncRouting, FileBackendWritesRetainedAndQueuedMessagesBeforeReturning) {
    storage::testing::TestDir dir;
    auto storage = file_storage(dir.path());
    ASSERT_TRUE(storage);
    MessageRouter router(storage);
    subscribe(router, "offline", "t/#", QoS::AtLeastOnce);

    // The subscriber was never registered as connected, so its copy goes to the offline queue.
    // Published at QoS 2 and granted QoS 1, it is queued at min(2, 1) = 1.
    run(route_message(router, publish("t/a", "v", QoS::ExactlyOnce, true), std::nullopt, true));
    // The filter "t/#" does not match this topic, so it adds no queued copy; it counts only as the
    // second retained message in memory.
    run(route_message(router, publish("$SYS/broker/uptime", "9", QoS::AtMostOnce, true), std::nullopt, true));
    EXPECT_EQ(stored_retained_topics(*storage), std::vector<std::string>{"t/a"}) << "$SYS stays in memory";
    EXPECT_EQ(router.retained_count(), 2u);

    const auto queued = run(storage->get_queued_messages("offline"));
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->size(), 1u);
    EXPECT_EQ((*queued)[0].qos, QoS::AtLeastOnce) << "queued at the lower of publish and granted QoS";

    // A retained publish with an empty payload deletes the topic's retained message; the deletion
    // must reach the disk as well as the router's memory.
    run(route_message(router, publish("t/a", "", QoS::AtMostOnce, true), std::nullopt, true));
    EXPECT_TRUE(stored_retained_topics(*storage).empty());
    EXPECT_FALSE(router.has_retained("t/a"));
}

TEST(AsyncRouting, AFailedRetainedWriteKeepsTheMessageInMemory) {
    log::Capture logs;
    storage::testing::TestDir dir;
    auto storage = file_storage(dir.path());
    ASSERT_TRUE(storage);
    std::filesystem::remove_all(dir / "retained");
    // With a plain file where the directory was, a write below that path fails whatever rights the
    // test runs with, which taking away permissions would not ensure for root.
    storage::testing::write_text(dir / "retained", "not a directory");
    MessageRouter router(storage);
    // There is no subscriber and the QoS is 0, so the retained write is the only one that can make
    // the routing fail.
    const auto routed = run(route_message(router, publish("kept", "v", QoS::AtMostOnce, true), std::nullopt, false));
    EXPECT_FALSE(routed) << "the publisher must learn that the message was not stored";
    EXPECT_TRUE(router.has_retained("kept"));
    EXPECT_EQ(router.retained_matching("kept").size(), 1u);
    const auto events = logs.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const log::Event& e) {
        return e.level == log::Level::Error &&
               e.message.starts_with("Failed to write storage file " + (dir / "retained").string());
    }));
}

TEST(AsyncRouting, ReplayOverflowIsQueuedAndAwaited) {
    storage::testing::TestDir dir;
    auto storage = file_storage(dir.path());
    ASSERT_TRUE(storage);
    MessageRouter router(storage);
    OutgoingMessage m = OutgoingMessage::from_publish(publish("r", "v", QoS::AtLeastOnce, true), codec::ProtocolVersion::V5);
    run(queue_for_offline_client(router, m, "late"));
    // The same message is offered again with only its QoS lowered, so the count of one below shows
    // that the QoS alone kept the second copy out.
    m.qos = QoS::AtMostOnce;
    run(queue_for_offline_client(router, m, "late"));
    const auto queued = run(storage->get_queued_messages("late"));
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->size(), 1u) << "QoS 0 is never queued";
}

TEST(StaleCleanup, RemovesOnlyDisconnectedClientsWithoutALiveSession) {
    storage::SystemTime now = storage::SystemTime(std::chrono::seconds(1'700'000'000));
    storage::NowFn clock = [&] { return now; };
    auto storage = std::make_shared<storage::BrokerStorage>(std::make_unique<storage::MemoryBackend>(clock));
    MessageRouter router(storage, clock);
    auto* memory = storage->memory();
    // Stores a session last dated `age` before the fixed time. With an expiry of 10 s and an age
    // of 100 s it ran out 90 s ago; with 3600 s and 1 s it has 3599 s left.
    auto session = [&](const char* id, std::uint32_t expiry, std::chrono::seconds age) {
        memory->store_session(storage::ClientSession::create(id, true, expiry, now - age));
    };
    // This session has expired by its dates, but the client is registered below: being connected
    // has to outweigh the stored session.
    session("online-expired", 10, std::chrono::seconds(100));
    session("offline-live", 3600, std::chrono::seconds(1));
    session("offline-expired", 10, std::chrono::seconds(100));
    // "offline-none" and "connecting" have no stored session; a connection of
    // "connecting" holds its session (it restores it, and registers next).
    for (const char* id : {"online-expired", "offline-live", "offline-expired", "offline-none", "connecting"}) {
        // Each client shares one filter with the others and has one of its own, so the clean-up
        // has to take a client out of a filter that stays in use as well as drop filters nobody
        // else holds.
        subscribe(router, id, "shared/topic", QoS::AtLeastOnce);
        subscribe(router, id, std::string("own/") + id + "/#", QoS::AtLeastOnce);
        storage::ChangeOnlyState s;
        s.last_payload_hashes["x"] = 1;
        router.restore_change_only_state(id, s);
    }
    router.register_client("online-expired", std::make_shared<test::RecordingOutbox>());
    (void)router.route(publish("shared/topic", "q", QoS::AtLeastOnce), std::nullopt, false);  // queues for the offline
    session::SessionHolds holds;
    // Stands for a connection between claiming its session and registering with the router; during
    // that time the hold is its only protection.
    auto connecting = holds.claim("connecting", [] {});

    log::Capture logs;
    run(cleanup_stale_sessions(router, holds));

    // Each of these is kept for a different reason: a connection, a live session, a held session.
    for (const char* kept : {"online-expired", "offline-live", "connecting"}) {
        EXPECT_EQ(router.client_subscription_count(kept), 2u) << kept;
        EXPECT_TRUE(router.change_only_state(kept)) << kept;
    }
    for (const char* gone : {"offline-expired", "offline-none"}) {
        EXPECT_EQ(router.client_subscription_count(gone), 0u) << gone;
        EXPECT_FALSE(router.change_only_state(gone)) << gone;
        EXPECT_TRUE(memory->get_queued_messages(gone).empty()) << gone;
    }
    EXPECT_EQ(memory->get_queued_messages("offline-live").size(), 1u);
    EXPECT_FALSE(memory->get_session("offline-expired"));
    // This counts distinct filters, not subscribers: three clients with two subscriptions each
    // make six, but "shared/topic" counts once, so 1 + 3 = 4.
    EXPECT_EQ(router.subscription_count(), 4u) << "shared/topic and three own/ filters remain";
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::router",
                              "Cleaned up stale subscriptions for 2 disconnected client(s)"));

    holds.release(connecting);
    // With the hold released and no stored session, the registration is now what keeps this client
    // from being stale.
    router.register_client("connecting", std::make_shared<test::RecordingOutbox>());
    logs.clear();
    run(cleanup_stale_sessions(router, holds));
    EXPECT_TRUE(logs.events().empty()) << "nothing stale, nothing logged";
}

TEST(StaleCleanup, AClientWhoseSessionCannotBeReadIsKeptForTheNextRun) {
    storage::testing::TestDir dir;
    auto storage = file_storage(dir.path());
    ASSERT_TRUE(storage);
    MessageRouter router(storage);
    session::SessionHolds holds;
    subscribe(router, "damaged", "a/+", QoS::AtLeastOnce);
    subscribe(router, "unknown", "a/+", QoS::AtLeastOnce);
    // Truncated JSON: the session exists but cannot be read, so the clean-up cannot tell whether
    // it is live and must not delete anything. "unknown" has no session file at all, which is a
    // clear answer, and it goes in the same pass.
    storage::testing::write_text(dir / "sessions/damaged.json", "{\"client_id\":");
    ASSERT_TRUE(run(storage->queue_message(storage::QueuedMessage{.topic = "a/b", .client_id = "damaged"})));

    log::Capture logs;
    run(cleanup_stale_sessions(router, holds));
    EXPECT_EQ(router.client_subscription_count("damaged"), 1u);
    EXPECT_EQ(run(storage->get_queued_messages("damaged"))->size(), 1u);
    EXPECT_EQ(router.client_subscription_count("unknown"), 0u);
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::router",
                              "Cleaned up stale subscriptions for 1 disconnected client(s)"));

    // Once the file is readable again (here: gone), the client is stale.
    std::filesystem::remove(dir / "sessions/damaged.json");
    // Without the file the client is in the position "unknown" was in, so its subscription and its
    // queued message go now.
    run(cleanup_stale_sessions(router, holds));
    EXPECT_EQ(router.client_subscription_count("damaged"), 0u);
    EXPECT_TRUE(run(storage->get_queued_messages("damaged"))->empty());
}

// With no storage no session can outlive its connection, so being registered alone decides.
TEST(StaleCleanup, WithoutStorageEveryDisconnectedSubscriberIsStale) {
    MessageRouter router;
    session::SessionHolds holds;
    subscribe(router, "gone", "a/+", QoS::AtMostOnce);
    subscribe(router, "here", "a/+", QoS::AtMostOnce);
    auto box = std::make_shared<test::RecordingOutbox>();
    router.register_client("here", box);
    run(cleanup_stale_sessions(router, holds));
    EXPECT_EQ(router.client_subscription_count("gone"), 0u);
    (void)router.route(publish("a/b"), std::nullopt, false);
    // Both clients used the same filter; the delivery shows that removing one left the other's
    // subscription working.
    EXPECT_EQ(box->count(), 1u);
}

}  // namespace
}  // namespace quenlo::broker::router
