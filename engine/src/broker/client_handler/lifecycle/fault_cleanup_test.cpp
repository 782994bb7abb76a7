// A connection whose turn fails with an exception ends as any other end
// does: it leaves the router and the resource monitor, its session is
// written back with its new last-seen time, and its will goes out.

#include <gtest/gtest.h>

#include <stdexcept>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/storage/session_presence.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::make_publish;
using test::make_subscribe;
using test::TestBroker;
using test::TestProvider;
using codec::ProtocolVersion;
using codec::QoS;

// The test provider, except that authorising a PUBLISH to "boom" throws.
class ThrowingProvider final : public auth::AuthProvider {
public:
    asio::awaitable<Result<auth::AuthResult>> authenticate(const codec::ConnectPacket& connect,
                                                           const config::SocketAddress& peer) override {
        co_return co_await plain_.authenticate(connect, peer);
    }
    asio::awaitable<bool> authorize_publish(std::string_view, std::optional<std::string_view>,
                                            std::string_view topic) override {
        if (topic == "boom") throw std::runtime_error("provider fault");
        co_return true;
    }
    asio::awaitable<bool> authorize_subscribe(std::string_view, std::optional<std::string_view>,
                                              std::string_view) override {
        co_return true;
    }

private:
    TestProvider plain_;
};

TEST(FaultCleanupTest, AnExceptionInATurnRunsTheWholeCleanUp) {
    TestBroker broker;
    broker.ctx.auth = std::make_shared<ThrowingProvider>();
    auto watcher = broker.connected("watcher");
    watcher->send(make_subscribe(1, "wills/#", QoS::AtMostOnce));
    watcher->expect_a<codec::SubackPacket>();

    auto victim = broker.connected("victim", ProtocolVersion::V5, [](codec::ConnectPacket& c) {
        c.will = codec::WillMessage{"wills/victim", codec::SharedBytes::copy_of(std::string_view("gone")),
                                    QoS::AtMostOnce, false, {}};
        (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, 600);
    });
    ASSERT_TRUE(broker.ctx.router->is_connected("victim"));
    ASSERT_EQ(broker.ctx.monitor->active_connections(), 2u);
    const auto connected = *broker.rt.block_on(broker.ctx.storage->get_session("victim"));
    ASSERT_TRUE(connected);

    victim->send(make_publish("boom", QoS::AtMostOnce));
    EXPECT_TRUE(victim->closed());
    const auto result = broker.result(1);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().to_string().find("provider fault"), std::string::npos);

    const auto will = watcher->expect_a<codec::PublishPacket>();
    EXPECT_EQ(will.topic, "wills/victim");
    EXPECT_FALSE(broker.ctx.router->is_connected("victim"));
    EXPECT_EQ(broker.ctx.monitor->active_connections(), 1u);
    const auto left = *broker.rt.block_on(broker.ctx.storage->get_session("victim"));
    ASSERT_TRUE(left);
    EXPECT_TRUE(storage::is_still_connected(*connected));
    EXPECT_FALSE(storage::is_still_connected(*left)) << "the session is written back as the connection ends";
    EXPECT_LE(left->last_seen, storage::system_now());

    // The identifier is free again: a new connection is not a take-over.
    auto again = broker.connected("victim");
    EXPECT_FALSE(watcher->receive(200ms));
}

}  // namespace
}  // namespace quenlo::broker::client_handler
