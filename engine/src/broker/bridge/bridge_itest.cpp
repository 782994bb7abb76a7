// Bridges between real brokers on loopback: Vantrel instances started here
// (in-process) and a mosquitto process. Messages cross in both directions
// with their mapped topics and without the sender stamps, nothing comes
// back, a bridge fails over to its backup broker and back to its primary,
// flushes what it queued while no broker was reachable, verifies its remote
// broker's certificate over TLS, and stops with its broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "broker/server/testing/test_broker.hpp"
#include "broker/tls_acceptor/test_certs.hpp"
#include "client/mqtt_client.hpp"
#include "client/testing/mosquitto_broker.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::bridge {
namespace {

using namespace std::chrono_literals;
using config::Duration;
using config::TopicDirection;
using server::ListenerKind;
using server::testing::eventually;
using server::testing::loopback_config;
using server::testing::TestBroker;
constexpr std::string_view kConnection = "quenlo::broker::bridge::connection";

// Whole received packets (properties included), from a client's callback.
class PacketInbox {
public:
    client::callback::MessageCallback callback() {
        return [this](codec::PublishPacket p) {
            std::lock_guard lock(mutex_);
            packets_.push_back(std::move(p));
        };
    }
    std::vector<codec::PublishPacket> now() {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    std::vector<codec::PublishPacket> on(std::string_view topic) {
        std::vector<codec::PublishPacket> out;
        for (auto& p : now())
            if (p.topic.view() == topic) out.push_back(p);
        return out;
    }
    bool wait_for(std::string_view topic, std::size_t n = 1) {
        return eventually([&] { return on(topic).size() >= n; });
    }

private:
    std::mutex mutex_;
    std::vector<codec::PublishPacket> packets_;
};

// An engine client of one broker, driven from the test thread.
class TestClient {
public:
    TestClient(runtime::Runtime& rt, std::string id, std::uint16_t port)
        : rt_(rt), client_(client::MqttClient::with_options(options(id))), address_("mqtt://127.0.0.1:" + std::to_string(port)), id_(std::move(id)) {}
    ~TestClient() { rt_.block_on(client_.disconnect()); }

    void connect() { ASSERT_TRUE(rt_.block_on(client_.connect_with_options(address_, options(id_)))); }
    void subscribe(const std::string& filter, PacketInbox& inbox) {
        ASSERT_TRUE(rt_.block_on(client_.subscribe(filter, {codec::QoS::AtLeastOnce}, inbox.callback())));
    }
    void publish(const std::string& topic, std::string_view payload, bool retain = false,
                 std::vector<std::pair<std::string, std::string>> user_properties = {}) {
        client::PublishOptions o;
        o.qos = codec::QoS::AtLeastOnce;
        o.retain = retain;
        for (auto& [k, v] : user_properties) o.properties.add_user_property(codec::SharedString(k), codec::SharedString(v));
        auto sent = rt_.block_on(client_.publish(topic, codec::SharedBytes::copy_of(payload), std::move(o)));
        ASSERT_TRUE(sent) << sent.error().to_string();
    }

private:
    static client::ConnectOptions options(const std::string& id) {
        client::ConnectOptions o(id);
        o.reconnect.enabled = false;
        return o;
    }
    runtime::Runtime& rt_;
    client::MqttClient client_;
    std::string address_;
    std::string id_;
};

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

config::BrokerConfig on_port(std::uint16_t port) {
    auto c = loopback_config();
    c.bind_addresses = {config::SocketAddress::v4({127, 0, 0, 1}, port)};
    return c;
}

// Quick cycles, no jitter: the tests wait for seconds, not minutes.
config::BridgeConfig quick_bridge(std::string name, std::string remote) {
    config::BridgeConfig c;
    c.name = std::move(name);
    c.client_id = c.name + "-client";
    c.remote_address = std::move(remote);
    c.retry_jitter = false;
    c.connection_retries = 1;
    c.first_retry_delay = Duration::from_millis(100);
    c.initial_reconnect_delay = Duration::from_millis(100);
    c.max_reconnect_delay = Duration::from_millis(200);
    c.primary_health_check_interval = Duration::from_millis(200);
    return c;
}

BridgeReport report_of(TestBroker& broker) {
    auto reports = broker.broker().bridge_reports();
    return reports.empty() ? BridgeReport{} : reports.front();
}

std::optional<std::string> user_property(const codec::PublishPacket& p, std::string_view name) {
    auto v = p.properties.first_user_property(name);
    return v ? std::optional<std::string>(v->str()) : std::nullopt;
}

TEST(Bridge, MessagesCrossBothWaysMappedAndNothingComesBack) {
    log::Capture logs;
    TestBroker b;
    ASSERT_TRUE(b.start(loopback_config()));
    const auto port_b = b.port(ListenerKind::Tcp);

    auto bridge = quick_bridge("to-b", loopback(port_b));
    bridge.username = "bridge-user";
    bridge.password = "s3cret-bridge-pass";
    bridge.topics = {{"sensors/#", TopicDirection::out, config::QoS::AtLeastOnce, {}, "edge/"},
                     {"cmd/#", TopicDirection::in, config::QoS::AtLeastOnce, "fromB/", {}},
                     {"chat/#", TopicDirection::both, config::QoS::AtLeastOnce, {}, {}}};
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    const auto port_a = a.port(ListenerKind::Tcp);
    ASSERT_TRUE(eventually([&] {
        return logs.contains(log::Level::Info, kConnection, "Bridge 'to-b' subscribed to remote topic: chat/# (QoS: AtLeastOnce)");
    }));
    EXPECT_TRUE(logs.contains(log::Level::Info, kConnection, "Bridge 'to-b' connected to primary broker: " + loopback(port_b)));
    EXPECT_TRUE(logs.contains(log::Level::Info, kConnection, "Bridge 'to-b' subscribed to remote topic: cmd/# (QoS: AtLeastOnce)"));
    const auto connected = report_of(a);
    EXPECT_TRUE(connected.status.connected);
    EXPECT_TRUE(connected.status.on_primary);
    EXPECT_EQ(connected.status.current_broker, loopback(port_b));

    runtime::Runtime rt(2);
    PacketInbox on_a, on_b;
    TestClient sub_a(rt, "sub-a", port_a), sub_b(rt, "sub-b", port_b), pub_a(rt, "pub-a", port_a), pub_b(rt, "pub-b", port_b);
    for (auto* c : {&sub_a, &sub_b, &pub_a, &pub_b}) c->connect();
    sub_a.subscribe("fromB/#", on_a);
    sub_a.subscribe("chat/#", on_a);
    sub_b.subscribe("edge/#", on_b);
    sub_b.subscribe("chat/#", on_b);
    sub_b.subscribe("sensors/#", on_b);

    pub_a.publish("sensors/t", "21.5", false, {{"unit", "C"}});
    pub_b.publish("cmd/x", "go", false, {{"op", "start"}});
    pub_a.publish("chat/a", "from a");
    pub_b.publish("chat/b", "from b");

    ASSERT_TRUE(on_b.wait_for("edge/sensors/t"));
    const auto out = on_b.on("edge/sensors/t").front();
    EXPECT_EQ(out.payload.view(), "21.5");
    EXPECT_EQ(user_property(out, "unit"), "C");
    // B names the bridge as the publisher; A's own publisher stays unnamed there.
    EXPECT_EQ(user_property(out, "x-mqtt-client-id"), "to-b-client");

    ASSERT_TRUE(on_a.wait_for("fromB/cmd/x"));
    const auto in = on_a.on("fromB/cmd/x").front();
    EXPECT_EQ(in.payload.view(), "go");
    EXPECT_EQ(in.qos, codec::QoS::AtLeastOnce);
    EXPECT_EQ(user_property(in, "op"), "start");
    EXPECT_EQ(user_property(in, "x-mqtt-client-id"), std::nullopt);
    EXPECT_EQ(user_property(in, "x-mqtt-sender"), std::nullopt);

    ASSERT_TRUE(on_b.wait_for("chat/a"));
    ASSERT_TRUE(on_a.wait_for("chat/b"));
    // Time for anything that would loop to come round, then exact counts.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(on_a.on("chat/a").size(), 1u);
    EXPECT_EQ(on_a.on("chat/b").size(), 1u);
    EXPECT_EQ(on_b.on("chat/a").size(), 1u);
    EXPECT_EQ(on_b.on("chat/b").size(), 1u);
    EXPECT_TRUE(on_b.on("sensors/t").empty());  // only under its mapped topic
    EXPECT_EQ(on_a.now().size(), 3u);
    EXPECT_EQ(on_b.now().size(), 3u);

    const auto counted = report_of(a);
    EXPECT_EQ(counted.messages_sent, 2u);      // sensors/t, chat/a
    EXPECT_EQ(counted.messages_received, 2u);  // cmd/x, chat/b
    EXPECT_FALSE(logs.any_contains("s3cret-bridge-pass"));

    // The bridge leaves B with its broker.
    const auto clients_before = b.broker().stats()->clients_connected.load();
    const auto took = a.stop();
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(logs.contains(log::Level::Info, kConnection, "Bridge 'to-b' received shutdown signal"));
    EXPECT_TRUE(eventually([&] { return b.broker().stats()->clients_connected.load() == clients_before - 1; }));
}

// MQTT 3.1.1 has no "no local": the remote broker sends the bridge back what
// it forwarded. That copy reaches nobody here; the same message published by
// one of the remote's own clients still does.
TEST(Bridge, Over311AForwardedMessageIsNotDeliveredHereTwice) {
    log::Capture logs;
    TestBroker b;
    ASSERT_TRUE(b.start(loopback_config()));
    auto bridge = quick_bridge("to-b", loopback(b.port(ListenerKind::Tcp)));
    bridge.protocol_version = config::BridgeProtocolVersion::mqttv311;
    bridge.topics = {{"chat/#", TopicDirection::both, config::QoS::AtLeastOnce, {}, {}}};
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    ASSERT_TRUE(eventually([&] {
        return logs.contains(log::Level::Info, kConnection, "Bridge 'to-b' subscribed to remote topic: chat/# (QoS: AtLeastOnce)");
    }));

    runtime::Runtime rt(2);
    PacketInbox on_a, on_b;
    TestClient sub_a(rt, "sub-a", a.port(ListenerKind::Tcp)), sub_b(rt, "sub-b", b.port(ListenerKind::Tcp)),
        pub_a(rt, "pub-a", a.port(ListenerKind::Tcp)), pub_b(rt, "pub-b", b.port(ListenerKind::Tcp));
    for (auto* c : {&sub_a, &sub_b, &pub_a, &pub_b}) c->connect();
    sub_a.subscribe("chat/#", on_a);
    sub_b.subscribe("chat/#", on_b);

    pub_a.publish("chat/a", "same words");
    ASSERT_TRUE(on_b.wait_for("chat/a"));
    pub_b.publish("chat/a", "same words");
    pub_b.publish("chat/done", "");
    // The bridge has taken in all three (the echo first: B sent it before what
    // was published on B afterwards); each is routed here in a task of its own.
    ASSERT_TRUE(eventually([&] { return report_of(a).messages_received == 3; }));
    ASSERT_TRUE(on_a.wait_for("chat/done"));
    ASSERT_TRUE(on_a.wait_for("chat/a", 2));
    std::this_thread::sleep_for(300ms);  // for a route task still under way
    EXPECT_EQ(on_a.on("chat/a").size(), 2u) << "the original and B's own, not the echo";
    EXPECT_EQ(on_b.on("chat/a").size(), 2u);
    EXPECT_EQ(report_of(a).messages_sent, 1u) << "A's own message only: nothing went round again";
}

TEST(Bridge, FailsOverToTheBackupAndBackToThePrimary) {
    client::testing::MosquittoBroker c;
    if (!c.start()) GTEST_SKIP() << "mosquitto is not installed";
    log::Capture logs;
    auto b = std::make_unique<TestBroker>();
    ASSERT_TRUE(b->start(loopback_config()));
    const auto port_b = b->port(ListenerKind::Tcp);

    auto bridge = quick_bridge("failover", loopback(port_b));
    bridge.backup_brokers = {loopback(c.port())};
    bridge.topics = {{"data/#", TopicDirection::out, config::QoS::AtLeastOnce, {}, {}}};
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    ASSERT_TRUE(eventually([&] { return report_of(a).status.connected; }));
    EXPECT_TRUE(report_of(a).status.on_primary);

    b->stop();
    b.reset();
    ASSERT_TRUE(eventually([&] {
        return logs.contains(log::Level::Info, kConnection, "Bridge 'failover' connected to backup broker: " + loopback(c.port()));
    }));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kConnection, "Bridge 'failover' disconnected from remote broker"));
    bool primary_failed = false;
    for (const auto& e : logs.events())
        primary_failed |= e.level == log::Level::Warn && e.message.starts_with("Failed to connect to primary broker: ");
    EXPECT_TRUE(primary_failed);
    ASSERT_TRUE(eventually([&] { return report_of(a).status.connected; }));
    auto on_backup = report_of(a);
    EXPECT_FALSE(on_backup.status.on_primary);
    EXPECT_EQ(on_backup.status.current_broker, loopback(c.port()));

    runtime::Runtime rt(2);
    PacketInbox at_c;
    TestClient sub_c(rt, "sub-c", c.port()), pub_a(rt, "pub-a", a.port(ListenerKind::Tcp));
    sub_c.connect();
    sub_c.subscribe("data/#", at_c);
    pub_a.connect();
    pub_a.publish("data/1", "while on backup");
    ASSERT_TRUE(at_c.wait_for("data/1"));

    // B returns on its port: the health check finds it and the bridge goes back.
    TestBroker b_again;
    ASSERT_TRUE(b_again.start(on_port(port_b)));
    ASSERT_TRUE(eventually([&] {
        const auto r = report_of(a);
        return r.status.connected && r.status.on_primary;
    }));
    EXPECT_TRUE(logs.contains(log::Level::Info, kConnection,
                              "Bridge 'failover': primary broker " + loopback(port_b) + " is available, triggering failback"));
    EXPECT_EQ(report_of(a).status.failbacks, 1u);

    PacketInbox at_b;
    TestClient sub_b(rt, "sub-b", port_b);
    sub_b.connect();
    sub_b.subscribe("data/#", at_b);
    pub_a.publish("data/2", "back on primary");
    ASSERT_TRUE(at_b.wait_for("data/2"));
    EXPECT_TRUE(at_c.on("data/2").empty());
}

TEST(Bridge, MessagesQueuedWhileNoBrokerAnswersFlushOnConnection) {
    log::Capture logs;
    const auto port_b = client::testing::free_loopback_port();
    auto bridge = quick_bridge("late", loopback(port_b));
    bridge.topics = {{"queued/#", TopicDirection::out, config::QoS::AtLeastOnce, {}, "late/"}};
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    ASSERT_TRUE(eventually([&] { return report_of(a).status.last_error.has_value(); }));

    runtime::Runtime rt(2);
    {
        TestClient pub_a(rt, "pub-a", a.port(ListenerKind::Tcp));
        pub_a.connect();
        // Retained, so that B's subscriber finds them whenever it comes.
        for (auto t : {"queued/1", "queued/2", "queued/3"}) pub_a.publish(t, t, /*retain=*/true);
    }
    ASSERT_TRUE(eventually([&] { return report_of(a).pending == 3; }));

    TestBroker b;
    ASSERT_TRUE(b.start(on_port(port_b)));
    ASSERT_TRUE(eventually([&] { return report_of(a).status.connected && report_of(a).pending == 0; }));
    bool flushed = false;
    for (const auto& e : logs.events()) {
        flushed |= e.message == "flushing pending messages after connection established" &&
                   e.rendered().ends_with("bridge=late count=3");
    }
    EXPECT_TRUE(flushed);

    PacketInbox at_b;
    TestClient sub_b(rt, "sub-b", port_b);
    sub_b.connect();
    sub_b.subscribe("late/#", at_b);
    for (auto t : {"late/queued/1", "late/queued/2", "late/queued/3"}) ASSERT_TRUE(at_b.wait_for(t)) << t;
    EXPECT_TRUE(at_b.on("late/queued/2").front().retain);
}

BridgeReport report_named(TestBroker& broker, std::string_view name) {
    for (auto& r : broker.broker().bridge_reports())
        if (r.name == name) return r;
    return {};
}

TEST(Bridge, OverTlsTrustsTheRemoteCertificateOnlyThroughItsAuthority) {
    tls_acceptor::testing::TestPki pki;
    if (!pki.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    log::Capture logs;
    auto b_config = loopback_config();
    auto tls = config::TlsConfig::make(pki.server_cert, pki.server_key_pkcs8);
    tls.bind_addresses = {config::SocketAddress::v4({127, 0, 0, 1}, 0)};
    b_config.tls_config = tls;
    TestBroker b;
    ASSERT_TRUE(b.start(b_config));
    const std::string remote = loopback(b.port(ListenerKind::Tls));

    auto trusting = quick_bridge("trusting", remote);
    trusting.protocol = config::BridgeProtocol::tls;
    trusting.ca_file = pki.ca_cert.string();
    trusting.topics = {{"secure/#", TopicDirection::out, config::QoS::AtLeastOnce, {}, {}}};
    auto wrong = trusting;
    wrong.name = "wrong-ca";
    wrong.client_id = "wrong-ca-client";
    wrong.ca_file = (pki.dir / "other_ca.pem").string();
    auto a_config = loopback_config();
    a_config.bridges = {trusting, wrong};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));

    ASSERT_TRUE(eventually([&] { return report_named(a, "trusting").status.connected; }));
    EXPECT_TRUE(logs.contains(log::Level::Info, kConnection, "Bridge 'trusting' connected to primary broker: " + remote + " (TLS)"));
    runtime::Runtime rt(2);
    PacketInbox at_b;
    TestClient sub_b(rt, "sub-b", b.port(ListenerKind::Tcp)), pub_a(rt, "pub-a", a.port(ListenerKind::Tcp));
    sub_b.connect();
    sub_b.subscribe("secure/#", at_b);
    pub_a.connect();
    pub_a.publish("secure/1", "over tls");
    ASSERT_TRUE(at_b.wait_for("secure/1"));

    // The other authority never vouches for B: refused, attempt after attempt.
    ASSERT_TRUE(eventually([&] { return report_named(a, "wrong-ca").status.connection_attempts >= 2; }));
    const auto refused = report_named(a, "wrong-ca");
    EXPECT_FALSE(refused.status.connected);
    ASSERT_TRUE(refused.status.last_error.has_value());
    EXPECT_NE(refused.status.last_error->find("certificate verify failed"), std::string::npos) << *refused.status.last_error;
    EXPECT_FALSE(logs.contains(log::Level::Info, kConnection, "Bridge 'wrong-ca' connected to primary broker: " + remote + " (TLS)"));
    EXPECT_EQ(at_b.on("secure/1").size(), 1u);  // only the trusting bridge delivered it
}

TEST(Bridge, ARefusedRemoteSubscriptionIsAFailureNotASubscription) {
    log::Capture logs;
    TestBroker b;
    ASSERT_TRUE(b.start(loopback_config()));
    auto bridge = quick_bridge("refused", loopback(b.port(ListenerKind::Tcp)));
    bridge.topics = {{"a/#/b", TopicDirection::in, config::QoS::AtLeastOnce, {}, {}}};  // B answers 0x8F
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : logs.events())
            if (e.level == log::Level::Error && e.message.starts_with("Bridge 'refused' connection failed: Client error: "))
                return true;
        return false;
    }));
    EXPECT_FALSE(logs.contains(log::Level::Info, kConnection, "Bridge 'refused' subscribed to remote topic: a/#/b (QoS: AtLeastOnce)"));
}

TEST(Bridge, StopsWithItsBrokerDuringBackOff) {
    log::Capture logs;
    auto bridge = quick_bridge("unreachable", loopback(client::testing::free_loopback_port()));
    bridge.topics = {{"#", TopicDirection::out, config::QoS::AtMostOnce, {}, {}}};
    bridge.first_retry_delay = Duration::from_secs(600);
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : logs.events())
            if (e.message.starts_with("Bridge 'unreachable' connection attempt 1 failed: ") && e.message.ends_with("retrying in 600s"))
                return true;
        return false;
    }));
    EXPECT_FALSE(report_of(a).status.connected);
    EXPECT_LT(a.stop(), 3s);
    EXPECT_TRUE(logs.contains(log::Level::Info, kConnection, "Bridge 'unreachable' received shutdown signal"));
}

}  // namespace
}  // namespace quenlo::broker::bridge
