// Two brokers in one process keep apart what connections leave behind: a will
// waiting for its delay on one broker is neither cancelled by the same client
// identifier connecting to the other nor published there.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "transport/tcp/tcp_stream.hpp"

namespace quenlo::broker::server {
namespace {

using namespace std::chrono_literals;
using client_handler::test::make_subscribe;
using client_handler::test::TestClient;
using codec::ProtocolVersion;
using codec::QoS;

// Connects over TCP and expects a successful CONNACK.
std::unique_ptr<TestClient> connect_to(testing::TestBroker& broker, runtime::Runtime& rt, const std::string& id,
                                       const std::function<void(codec::ConnectPacket&)>& tune = {}) {
    boost::asio::ip::tcp::socket socket(rt.context());
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), broker.port(ListenerKind::Tcp)});
    auto client = std::make_unique<TestClient>(transport::tcp::make_tcp_transport(std::move(socket)), rt,
                                               ProtocolVersion::V5);
    codec::ConnectPacket connect;
    connect.protocol_level = codec::version_level(ProtocolVersion::V5);
    connect.client_id = id;
    connect.keep_alive = 60;
    if (tune) tune(connect);
    client->send(connect);
    const auto ack = client->expect_a<codec::ConnackPacket>();
    EXPECT_EQ(ack.reason_code, codec::ReasonCode::Success) << id;
    return client;
}

constexpr std::string_view kConnected = "$SYS/broker/clients/connected";

// Subscribed to the wills and to the broker's count of connected clients.
std::unique_ptr<TestClient> watching_wills(testing::TestBroker& broker, runtime::Runtime& rt) {
    auto watcher = connect_to(broker, rt, "watcher");
    watcher->send(make_subscribe(1, "wills/#", QoS::AtMostOnce));
    watcher->expect_a<codec::SubackPacket>();
    watcher->send(make_subscribe(2, std::string(kConnected), QoS::AtMostOnce));
    watcher->expect_a<codec::SubackPacket>();
    return watcher;
}

// Reads the watcher's packets until its broker counts `count` connected
// clients, for at most 5 s. A leaving client is counted out after its will
// was given its delay: a will that comes first did not wait.
::testing::AssertionResult until_connected(TestClient& watcher, std::string_view count) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        auto r = watcher.receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
        if (!r || !*r) break;
        const auto* p = std::get_if<codec::PublishPacket>(&**r);
        if (!p || p->topic.view() != kConnected) {
            return ::testing::AssertionFailure() << "before the count: " << codec::to_string(**r);
        }
        if (p->payload.view() == count) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the broker never counted " << count << " connected";
}

// The topic of the next packet other than the count of connected clients
// within `wait`; empty when none came.
std::string next_will(TestClient& watcher, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        auto r = watcher.receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
        if (!r) break;
        if (!*r) return "(the stream ended)";
        const auto* p = std::get_if<codec::PublishPacket>(&**r);
        if (!p) return codec::to_string(**r);
        if (p->topic.view() != kConnected) return std::string(p->topic.view());
    }
    return {};
}

// A kept session and a will on `topic` delayed by one second.
std::function<void(codec::ConnectPacket&)> delayed_will(std::string topic) {
    return [topic = std::move(topic)](codec::ConnectPacket& c) {
        c.clean_start = false;
        (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, 600);
        codec::WillMessage will{topic, codec::SharedBytes::copy_of(std::string_view("gone")), QoS::AtMostOnce, false,
                                {}};
        will.properties.will_delay_interval = 1;
        c.will = will;
    };
}

// Sessions kept in memory: a will waits for its delay only within a session.
config::BrokerConfig with_sessions() {
    config::BrokerConfig c = testing::loopback_config();
    c.storage_config.enable_persistence = true;
    c.storage_config.backend = config::StorageBackend::Memory;
    return c;
}

TEST(SeparateBrokers, EachKeepsItsOwnDelayedWills) {
    runtime::Runtime clients(1);
    testing::TestBroker first;
    testing::TestBroker second;
    BrokerOptions options;
    options.sys_interval = 50ms;
    ASSERT_TRUE(first.start(with_sessions(), options));
    ASSERT_TRUE(second.start(with_sessions(), options));
    auto first_watcher = watching_wills(first, clients);
    auto second_watcher = watching_wills(second, clients);

    // "d" drops off the first broker, whose will now waits; "d" connecting to
    // the second broker meanwhile is no return to the first.
    auto leaving = connect_to(first, clients, "d", delayed_will("wills/first"));
    ASSERT_TRUE(until_connected(*first_watcher, "2"));
    leaving->close();
    ASSERT_TRUE(until_connected(*first_watcher, "1"));
    auto elsewhere = connect_to(second, clients, "d", delayed_will("wills/second"));
    EXPECT_EQ(next_will(*first_watcher, 5000ms), "wills/first");
    EXPECT_EQ(next_will(*second_watcher, 100ms), "") << "the first broker's will reached the second";

    // The other way round: the second broker's will waits, "d" is back on the first.
    ASSERT_TRUE(until_connected(*second_watcher, "2"));
    elsewhere->close();
    ASSERT_TRUE(until_connected(*second_watcher, "1"));
    auto back = connect_to(first, clients, "d");
    EXPECT_EQ(next_will(*second_watcher, 5000ms), "wills/second");
    EXPECT_EQ(next_will(*first_watcher, 100ms), "") << "the second broker's will reached the first";
}

}  // namespace
}  // namespace quenlo::broker::server
