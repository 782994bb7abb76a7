// The cluster listener with a real broker and raw clients on loopback: a
// client connected to it is served like any other (it gets what a client on
// the TCP listener publishes), and the listener's start, each connection's
// arrival and end, and the listener's stop are logged under its own texts.
#include "broker/server/log_target.hpp"
#include "broker/server/mqtt_broker.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "codec/encode.hpp"
#include "log/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quenlo::broker::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestBroker;

config::BrokerConfig with_cluster_listener() {
    config::BrokerConfig c = testing::loopback_config();
    c.cluster_listener_config = config::ClusterListenerConfig{
        {config::SocketAddress::v4({127, 0, 0, 1}, 0)}, config::ClusterTransport::Tcp, std::nullopt, std::nullopt,
        std::nullopt, false};
    return c;
}

// Writes one MQTT 5.0 packet as the codec encodes it.
void write_v5(RawClient& client, const codec::Packet& packet) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(codec::encode(packet, codec::ProtocolVersion::V5, bytes));
    boost::asio::write(client.socket(), boost::asio::buffer(bytes));
}

codec::SubscribePacket subscribe(const std::string& filter) {
    codec::SubscribePacket p;
    p.packet_id = 1;
    p.subscriptions.push_back({filter, {}});
    return p;
}

codec::PublishPacket publish(const std::string& topic, const std::string& payload) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    p.payload = codec::SharedBytes::copy_of(std::string_view(payload));
    return p;
}

bool connected(RawClient& client, const std::string& id) {
    client.send_connect(id, true);
    const auto connack = client.read_packet();
    return connack && connack->size() >= 4 && (*connack)[0] == 0x20 && (*connack)[3] == 0x00;
}

bool logged(const log::Capture& logs, log::Level level, const std::string& message) {
    return logs.contains(level, kTarget, message);
}

// The "New Cluster connection" event's addr field for this peer address.
bool arrival_logged(const log::Capture& logs, const std::string& addr) {
    for (const auto& e : logs.events()) {
        if (e.target != kTarget || e.level != log::Level::Debug || e.message != "New Cluster connection") continue;
        for (const auto& f : e.fields)
            if (f.name == "addr" && f.value == addr) return true;
    }
    return false;
}

std::string local_address(RawClient& client) {
    return "127.0.0.1:" + std::to_string(client.socket().local_endpoint().port());
}

TEST(ClusterListener, ServesAClientAndLogsItsStartAndEnd) {
    log::Capture logs;
    TestBroker broker;
    ASSERT_TRUE(broker.start(with_cluster_listener()));
    EXPECT_TRUE(logged(logs, log::Level::Info, "Starting Cluster accept tasks for 1 listeners"));
    const std::uint16_t cluster = broker.port(ListenerKind::Cluster);
    ASSERT_NE(cluster, broker.port(ListenerKind::Tcp));

    // Served: a subscriber on the cluster listener gets what a client on the
    // TCP listener publishes.
    RawClient peer(cluster);
    ASSERT_TRUE(connected(peer, "cluster-peer"));
    EXPECT_TRUE(arrival_logged(logs, local_address(peer)));
    write_v5(peer, subscribe("across/#"));
    const auto suback = peer.read_packet();
    ASSERT_TRUE(suback && (*suback)[0] == 0x90 && suback->back() == 0x00);
    {
        RawClient local(broker.port(ListenerKind::Tcp));
        ASSERT_TRUE(connected(local, "tcp-publisher"));
        write_v5(local, publish("across/one", "over"));
        const auto got = peer.read_packet();
        ASSERT_TRUE(got && ((*got)[0] & 0xF0) == 0x30);
        const std::string bytes(got->begin(), got->end());
        EXPECT_NE(bytes.find("across/one"), std::string::npos);
        EXPECT_TRUE(bytes.ends_with("over"));
    }

    // The end: a normal one is the handler's own line, a failure the cluster
    // listener's error line with the failure.
    struct End {
        const char* name;
        std::function<void(RawClient&)> leave;
        const char* target;
        log::Level level;
        std::string line;  // "{}": the client identifier
    };
    const End ends[] = {
        {"DISCONNECT", [](RawClient& c) { write_v5(c, codec::DisconnectPacket{}); }, "quenlo::broker::client_handler",
         log::Level::Info, "Client {} disconnected"},
        {"closed without DISCONNECT", [](RawClient& c) { c.socket().close(); }, "quenlo::broker::client_handler",
         log::Level::Info, "Client {} disconnected"},
        {"a second CONNECT",
         [](RawClient& c) {
             c.send_connect("again", true);
             (void)c.read_packet();  // the broker's DISCONNECT
         },
         kTarget.data(), log::Level::Warn, "Cluster client handler error: Protocol error: Duplicate CONNECT"},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        logs.clear();
        const std::string id = std::string("cluster-") + std::to_string(&end - ends);
        RawClient client(cluster);
        ASSERT_TRUE(connected(client, id));
        EXPECT_TRUE(arrival_logged(logs, local_address(client)));
        end.leave(client);
        const std::string line = fmt::format(fmt::runtime(end.line), id);
        EXPECT_TRUE(testing::eventually([&] { return logs.contains(end.level, end.target, line); }, 10s)) << [&] {
            std::string seen;
            for (const auto& e : logs.events()) seen += e.target + " " + e.message + "\n";
            return seen;
        }();
        if (end.level != log::Level::Warn) {
            EXPECT_FALSE(logs.any_contains("Cluster client handler error"));
        }
    }
    peer.socket().close();

    logs.clear();
    broker.stop();
    EXPECT_TRUE(logged(logs, log::Level::Debug, "Cluster accept task shutting down"));
    EXPECT_THROW(RawClient late(cluster), boost::system::system_error) << "the cluster listener is closed";
}

}  // namespace
}  // namespace quenlo::broker::server
