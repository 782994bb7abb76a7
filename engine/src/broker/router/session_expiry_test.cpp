// Sessions of clients that left, ended at their deadlines on the test's
// clock: a session whose stored record has expired leaves the router and the
// store; one its client took back, or one a connection holds, stays.

#include "broker/router/session_expiry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "broker/router/message_router.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/storage/session_presence.hpp"
#include "session/session_holds.hpp"
#include "test_support/run_bounded.hpp"

namespace quenlo::broker::router {
namespace {

using namespace std::chrono_literals;
using codec::QoS;

struct ExpiryFixture {
    storage::SystemTime now = storage::SystemTime(std::chrono::seconds(1'700'000'000));
    storage::NowFn clock = [this] { return now; };
    std::shared_ptr<storage::BrokerStorage> storage =
        std::make_shared<storage::BrokerStorage>(std::make_unique<storage::MemoryBackend>(clock));
    std::shared_ptr<MessageRouter> router = std::make_shared<MessageRouter>(storage, clock);
    std::shared_ptr<session::SessionHolds> holds = std::make_shared<session::SessionHolds>();
    SessionExpiry expiry{router, holds, clock};

    // A client that left now with a session of `interval` seconds, one
    // subscription and one queued message.
    void left(const std::string& id, std::uint32_t interval) {
        storage->memory()->store_session(storage::ClientSession::create(id, true, interval, now));
        SubscribeRequest r;
        r.client_id = id;
        r.filter = id + "/#";
        r.qos = QoS::AtLeastOnce;
        ASSERT_TRUE(router->subscribe(r));
        storage->memory()->queue_message(storage::QueuedMessage{.topic = id + "/x", .client_id = id});
        expiry.schedule(id, storage::add_secs(now, interval));
    }
    bool remains(const std::string& id) {
        return router->client_subscription_count(id) > 0 || !storage->memory()->get_queued_messages(id).empty();
    }
    void expire_due() { test_support::run_bounded(expiry.expire_due()); }
};

TEST(SessionExpiry, ASessionEndsAtItsDeadlineAndNotBefore) {
    ExpiryFixture f;
    f.left("gone", 10);
    f.now += 10s;
    f.expire_due();
    EXPECT_TRUE(f.remains("gone")) << "at the deadline itself the session still lives";
    EXPECT_EQ(f.expiry.scheduled(), 1u) << "looked at again a moment later";
    f.now += 1s;
    f.expire_due();
    EXPECT_FALSE(f.remains("gone"));
    EXPECT_FALSE(f.storage->memory()->get_session("gone"));
    EXPECT_EQ(f.expiry.scheduled(), 0u);
}

TEST(SessionExpiry, ASessionItsClientTookBackOrThatIsHeldStays) {
    ExpiryFixture f;
    f.left("back", 10);
    f.left("held", 10);
    f.left("again", 10);
    f.expiry.schedule("again", storage::add_secs(f.now, 30));  // came back and left once more
    f.now += 5s;
    // "back" is connected again: its record says so, and never expires.
    auto record = storage::ClientSession::create("back", true, 10, f.now);
    record.last_seen = storage::kStillConnected;
    f.storage->memory()->store_session(record);
    auto hold = f.holds->claim("held", [] {});
    f.now += 6s;
    f.expire_due();
    EXPECT_TRUE(f.remains("back"));
    EXPECT_TRUE(f.remains("held")) << "taken from under the connection that holds it";
    EXPECT_TRUE(f.remains("again")) << "its earlier deadline counted";
    EXPECT_EQ(f.expiry.scheduled(), 1u) << "one deadline a client";
    f.holds->release(hold);
}

}  // namespace
}  // namespace quenlo::broker::router
