// Bridges between real brokers on loopback: Vantrel instances started here
// (in-process) and a mosquitto process. Messages cross in both directions
// with their mapped topics and without the sender stamps, nothing comes
// back, a bridge fails over to its backup broker and back to its primary,
// flushes what it queued while no broker was reachable, verifies its remote
// broker's certificate over TLS, and stops with its broker. Brokers bridged
// to each other (or to themselves) never pass a message round, a repeated
// local message crosses every time, inbound traffic keeps its order and its
// retain flag, and a remote broker that fails a subscription is retried.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "broker/bridge/test_bridge_broker.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "broker/tls_acceptor/test_certs.hpp"
#include "client/mqtt_client.hpp"
#include "client/testing/fake_remote.hpp"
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
using testing::kConnection;
using testing::report_of;

// Whole received packets (properties included), from a client's callback.
class PacketInbox {
public:
    // The callback holds a bare pointer to this inbox, so the inbox must outlive the client that
    // uses it. The tests declare inboxes before clients, and the clients are therefore destroyed,
    // and disconnected, first.
    client::callback::MessageCallback callback() {
        return [this](codec::PublishPacket p) {
            std::lock_guard lock(mutex_);
            packets_.push_back(std::move(p));
        };
    }
    // Returns a copy, so the caller can search it without the lock while further packets arrive.
    std::vector<codec::PublishPacket> now() {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    // Keeps arrival order, and compares whole topic names: a wildcard filter finds nothing here.
    std::vector<codec::PublishPacket> on(std::string_view topic) {
        std::vector<codec::PublishPacket> out;
        for (auto& p : now())
            if (p.topic.view() == topic) out.push_back(p);
        return out;
    }
    // Satisfied by n or more packets. A test that must rule out extra copies has to wait a while
    // afterwards and then compare the exact count.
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
    // Members are initialised in declaration order, with id_ last, so both uses of id come before
    // it is moved from.
    TestClient(runtime::Runtime& rt, std::string id, std::uint16_t port)
        : rt_(rt), client_(client::MqttClient::with_options(options(id))), address_("mqtt://127.0.0.1:" + std::to_string(port)), id_(std::move(id)) {}
    // Disconnecting runs on rt_, so the Runtime has to outlive the client; the tests declare it
    // before their clients.
    ~TestClient() { rt_.block_on(client_.disconnect()); }

    // A failed ASSERT leaves only this helper, not the test that called it. The test is marked as
    // failed but runs on.
    void connect() { ASSERT_TRUE(rt_.block_on(client_.connect_with_options(address_, options(id_)))); }
    // Blocks until the subscribe call has completed. Tests rely on this when they subscribe first
    // and publish straight afterwards, since a message that is not retained never reaches a later
    // subscriber.
    void subscribe(const std::string& filter, PacketInbox& inbox) {
        ASSERT_TRUE(rt_.block_on(client_.subscribe(filter, {codec::QoS::AtLeastOnce}, inbox.callback())));
    }
    // Sends at QoS 1 and blocks until the publish call has completed, so successive calls from one
    // client go out one after another. The error text is added to the failure message.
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
        // A client that loses its broker stays away, so no returning test client disturbs the
        // counts of clients and messages.
        o.reconnect.enabled = false;
        return o;
    }
    runtime::Runtime& rt_;
    client::MqttClient client_;
    std::string address_;
    std::string id_;
};

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Fixes the port in advance, for a broker whose address another configuration names before it
// starts, or which has to come back at the same address.
config::BrokerConfig on_port(std::uint16_t port) {
    auto c = loopback_config();
    c.bind_addresses = {config::SocketAddress::v4({127, 0, 0, 1}, port)};
    return c;
}

// Quick cycles, no jitter: the tests wait for seconds, not minutes.
config::BridgeConfig quick_bridge(std::string name, std::string remote) {
    // Built in its own statement because the next call moves from name, and the order in which
    // arguments are evaluated is not fixed. The bridge "to-b" gets the client identifier
    // "to-b-client".
    std::string client_id = name + "-client";
    auto c = testing::quick_bridge_config(std::move(name), std::move(client_id), std::move(remote));
    // Probes the primary every 200 ms, so a bridge on its backup can return to the primary within
    // a test's waiting time.
    c.primary_health_check_interval = Duration::from_millis(200);
    return c;
}

// An absent property gives nullopt, which lets a test tell it from a property with an empty value.
std::optional<std::string> user_property(const codec::PublishPacket& p, std::string_view name) {
    auto v = p.properties.first_user_property(name);
    return v ? std::optional<std::string>(v->str()) : std::nullopt;
}

// One bridge carries all three directions at once: sensors/t leaves A as edge/sensors/t, cmd/x
// enters A as fromB/cmd/x, and chat/# crosses both ways unchanged, which makes it the mapping
// where a message could come back.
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
    // chat/# is the last inbound mapping in the list. Once its line is logged, the checks below
    // expect the connection and the cmd/# subscription to have been logged already, and do not
    // wait for them.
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
    // Also listens under the unmapped name, so that a copy crossing without its "edge/" prefix
    // would be caught by the count further down.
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
    // The sender properties must be gone after the crossing, while the publisher's own property
    // "op" survives.
    EXPECT_EQ(user_property(in, "x-mqtt-client-id"), std::nullopt);
    EXPECT_EQ(user_property(in, "x-mqtt-sender"), std::nullopt);

    ASSERT_TRUE(on_b.wait_for("chat/a"));
    ASSERT_TRUE(on_a.wait_for("chat/b"));
    // Time for anything that would loop to come round, then exact counts.
    std::this_thread::sleep_for(1s);
    // Each side sees each chat message once: directly from its own publisher, or through the
    // bridge from the other side. A second copy would be an echo.
    EXPECT_EQ(on_a.on("chat/a").size(), 1u);
    EXPECT_EQ(on_a.on("chat/b").size(), 1u);
    EXPECT_EQ(on_b.on("chat/a").size(), 1u);
    EXPECT_EQ(on_b.on("chat/b").size(), 1u);
    EXPECT_TRUE(on_b.on("sensors/t").empty());  // only under its mapped topic
    // The totals catch copies under any unexpected topic: A holds fromB/cmd/x, chat/a and chat/b,
    // and B holds edge/sensors/t, chat/a and chat/b.
    EXPECT_EQ(on_a.now().size(), 3u);
    EXPECT_EQ(on_b.now().size(), 3u);

    const auto counted = report_of(a);
    EXPECT_EQ(counted.messages_sent, 2u);      // sensors/t, chat/a
    EXPECT_EQ(counted.messages_received, 2u);  // cmd/x, chat/b
    // The bridge logged in with this password; no captured log line may contain it.
    EXPECT_FALSE(logs.any_contains("s3cret-bridge-pass"));

    // The bridge leaves B with its broker.
    const auto clients_before = b.broker().stats()->clients_connected.load();
    const auto took = a.stop();
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(logs.contains(log::Level::Info, kConnection, "Bridge 'to-b' received shutdown signal"));
    // sub_b and pub_b are still connected to B, so the count has to fall by exactly one, the
    // bridge's own connection.
    EXPECT_TRUE(eventually([&] { return b.broker().stats()->clients_connected.load() == clients_before - 1; }));
}

// MQTT 3.1.1 has no "no local": a remote broker that does not know the
// bridge sends it back what it forwarded. That copy reaches nobody here; the
// same message published by one of the remote's own clients still does. With
// the bridge mark the remote broker sends nothing back.
TEST(Bridge, Over311AForwardedMessageIsNotDeliveredHereTwice) {
    struct Case {
        const char* name;
        bool try_private;
        std::uint64_t received;  // what the bridge takes in from B
    };
    // What B sends the bridge: without the mark, the echo of A's chat/a, then B's own chat/a and
    // chat/done, which makes 3. With the mark the echo is left out, which makes 2.
    const Case cases[] = {
        {"without the mark B sends the echo", false, 3},
        {"with the mark B leaves it out", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        TestBroker b;
        ASSERT_TRUE(b.start(loopback_config()));
        auto bridge = quick_bridge("to-b", loopback(b.port(ListenerKind::Tcp)));
        bridge.protocol_version = config::BridgeProtocolVersion::mqttv311;
        bridge.try_private = c.try_private;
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
        for (auto* client : {&sub_a, &sub_b, &pub_a, &pub_b}) client->connect();
        sub_a.subscribe("chat/#", on_a);
        sub_b.subscribe("chat/#", on_b);

        pub_a.publish("chat/a", "same words");
        ASSERT_TRUE(on_b.wait_for("chat/a"));
        // The same topic and payload as A's message, on purpose. Content alone cannot tell this
        // message from the echo, so a filter that dropped every match would lose it.
        pub_b.publish("chat/a", "same words");
        // Published last. Inbound messages are routed in arrival order, so once chat/done reaches
        // on_a the earlier ones have been dealt with.
        pub_b.publish("chat/done", "");
        // The bridge has taken in all of them (the echo first: B sent it before
        // what was published on B afterwards); each is routed here in turn.
        ASSERT_TRUE(eventually([&] { return report_of(a).messages_received == c.received; }));
        ASSERT_TRUE(on_a.wait_for("chat/done"));
        ASSERT_TRUE(on_a.wait_for("chat/a", 2));
        std::this_thread::sleep_for(300ms);  // for anything still under way
        EXPECT_EQ(report_of(a).messages_received, c.received);
        EXPECT_EQ(on_a.on("chat/a").size(), 2u) << "the original and B's own, not the echo";
        // B's subscriber also sees two: the one A forwarded and the one published on B.
        EXPECT_EQ(on_b.on("chat/a").size(), 2u);
        EXPECT_EQ(report_of(a).messages_sent, 1u) << "A's own message only: nothing went round again";
    }
}

// A remote broker that does not take the bridge mark refuses the marked
// CONNECT, closes the connection before any CONNACK, or answers in a form a
// 3.1.1 client cannot read (an MQTT 5.0 CONNACK 0x84, as older brokers of ours
// did). The bridge connects again at once with the plain level, and keeps to
// it for that broker: the connection after a drop is plain from the start.
TEST(Bridge, ARemoteThatDoesNotTakeTheMarkGetsThePlainLevel) {
    // The three ways in which the fake remote turns down a marked CONNECT. The bridge has to treat
    // them alike and come back without the mark.
    enum class Answer { ReturnCode1, Close, Mqtt5Connack };
    struct Case {
        const char* name;
        Answer answer;
    };
    const Case cases[] = {
        {"CONNACK return code 1", Answer::ReturnCode1},
        {"closed before any CONNACK", Answer::Close},
        {"an MQTT 5.0 CONNACK 0x84", Answer::Mqtt5Connack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        client::testing::FakeRemote remote;
        auto bridge = quick_bridge("marked", loopback(remote.port()));
        bridge.protocol_version = config::BridgeProtocolVersion::mqttv311;
        bridge.topics = {{"up/#", TopicDirection::out, config::QoS::AtLeastOnce, {}, {}}};  // nothing to subscribe
        auto a_config = loopback_config();
        a_config.bridges = {bridge};
        TestBroker a;
        ASSERT_TRUE(a.start(a_config));

        // accept() yields the CONNECT the bridge sent. The first one must carry the mark, as this
        // bridge leaves try_private at its default.
        const auto marked = remote.accept();
        ASSERT_TRUE(marked);
        EXPECT_TRUE(marked->bridge_mark);
        // The mark is reported apart from the protocol level, which reads 4, MQTT 3.1.1, in the
        // marked and in the plain CONNECT.
        EXPECT_EQ(marked->protocol_level, 4);
        if (c.answer == Answer::ReturnCode1) remote.send(codec::ConnackPacket{false, codec::ReasonCode::UnsupportedProtocolVersion, {}});
        // A 3.1.1 CONNACK has a remaining length of 2. This one says 3, because MQTT 5 adds a
        // property length after the reason code.
        if (c.answer == Answer::Mqtt5Connack) remote.send_bytes({0x20, 0x03, 0x00, 0x84, 0x00});
        if (c.answer == Answer::Close) remote.drop();

        const auto plain = remote.accept();
        ASSERT_TRUE(plain);
        EXPECT_FALSE(plain->bridge_mark);
        EXPECT_EQ(plain->protocol_level, 4);
        remote.send(codec::ConnackPacket{});
        ASSERT_TRUE(eventually([&] { return report_of(a).status.connected; }));

        // Ends an accepted connection this time, not an attempt. The reconnection shows whether
        // the bridge remembered the plain level or starts with the mark again.
        remote.drop();
        const auto again = remote.accept();
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->bridge_mark) << "remembered for that broker";
        remote.send(codec::ConnackPacket{});
        ASSERT_TRUE(eventually([&] { return report_of(a).status.connected; }));
        // Counts the fallback warnings over both connections. One is right: the second connection
        // began plain and had nothing to fall back from. The prefix is compared because the line
        // may go on after it.
        std::size_t fallbacks = 0;
        for (const auto& e : logs.events())
            fallbacks += e.level == log::Level::Warn &&
                         e.message.starts_with("Bridge 'marked' remote broker " + loopback(remote.port()) +
                                               " does not take the bridge mark");
        EXPECT_EQ(fallbacks, 1u);
    }
}

// A remote broker that closes the plain CONNECT as well as the marked one
// (restarting, or out of room) has not refused the mark: once it takes
// connections again, it is offered the mark, and nothing was said of a
// fallback. Kept to the plain level, a remote of ours would send the bridge's
// messages back to it over 3.1.1.
TEST(Bridge, ARemoteThatClosesEveryConnectStillGetsTheMark) {
    log::Capture logs;
    client::testing::FakeRemote remote;
    auto bridge = quick_bridge("marked", loopback(remote.port()));
    bridge.protocol_version = config::BridgeProtocolVersion::mqttv311;
    bridge.topics = {{"up/#", TopicDirection::out, config::QoS::AtLeastOnce, {}, {}}};
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));

    // Closes the marked CONNECT and then the plain one. As the plain level fared no better, the
    // refusal says nothing about the mark, and the bridge may not settle on the plain level.
    for (const bool marked : {true, false}) {
        const auto hello = remote.accept();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->bridge_mark, marked);
        remote.drop();
    }
    // The third CONNECT opens a new cycle and has to offer the mark again.
    const auto again = remote.accept();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->bridge_mark) << "a broker that closed both was offered the plain level for good";
    remote.send(codec::ConnackPacket{});
    ASSERT_TRUE(eventually([&] { return report_of(a).status.connected; }));
    EXPECT_FALSE(logs.contains(log::Level::Warn, "quenlo::broker::bridge::connection", "does not take the bridge mark"));
}

// B is the primary and the mosquitto broker C the backup. The test stops B, sees traffic arrive at
// C, starts B again on its old port and sees the traffic move back.
TEST(Bridge, FailsOverToTheBackupAndBackToThePrimary) {
    client::testing::MosquittoBroker c;
    if (!c.start()) GTEST_SKIP() << "mosquitto is not installed";
    log::Capture logs;
    // Held by pointer so that it can be destroyed in mid-test, before b_again takes the same port.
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
    // Only the start of the line is compared, since the rest depends on how the connection failed.
    bool primary_failed = false;
    for (const auto& e : logs.events())
        primary_failed |= e.level == log::Level::Warn && e.message.starts_with("Failed to connect to primary broker: ");
    EXPECT_TRUE(primary_failed);
    // The log line and the status are separate signs of the connection, so the status gets its own
    // wait before its fields are read.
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
    // Both flags come from one report. Read from two, "connected" could describe the backup and
    // "on_primary" a later state.
    ASSERT_TRUE(eventually([&] {
        const auto r = report_of(a);
        return r.status.connected && r.status.on_primary;
    }));
    EXPECT_TRUE(logs.contains(log::Level::Info, kConnection,
                              "Bridge 'failover': primary broker " + loopback(port_b) + " is available, triggering failback"));
    EXPECT_EQ(report_of(a).status.failbacks, 1u);

    PacketInbox at_b;
    TestClient sub_b(rt, "sub-b", port_b);
    // Subscribed before data/2 is published, because that message is not retained and B would not
    // keep it for a later subscriber.
    sub_b.connect();
    sub_b.subscribe("data/#", at_b);
    pub_a.publish("data/2", "back on primary");
    ASSERT_TRUE(at_b.wait_for("data/2"));
    // The bridge has one connection at a time, so a message that went to the primary must not show
    // up at the backup.
    EXPECT_TRUE(at_c.on("data/2").empty());
}

TEST(Bridge, MessagesQueuedWhileNoBrokerAnswersFlushOnConnection) {
    log::Capture logs;
    // Nothing listens on this port at first, so every connection attempt fails; B takes the port
    // later in the test.
    const auto port_b = client::testing::free_loopback_port();
    auto bridge = quick_bridge("late", loopback(port_b));
    bridge.topics = {{"queued/#", TopicDirection::out, config::QoS::AtLeastOnce, {}, "late/"}};
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    // A recorded error proves that an attempt has already failed. The messages below are therefore
    // published while the bridge has no connection, and have to be queued.
    ASSERT_TRUE(eventually([&] { return report_of(a).status.last_error.has_value(); }));

    runtime::Runtime rt(2);
    {
        TestClient pub_a(rt, "pub-a", a.port(ListenerKind::Tcp));
        pub_a.connect();
        // Retained, so that B's subscriber finds them whenever it comes.
        for (auto t : {"queued/1", "queued/2", "queued/3"}) pub_a.publish(t, t, /*retain=*/true);
    }
    // All three must be waiting before B starts, or the flush below would not report a count of 3.
    ASSERT_TRUE(eventually([&] { return report_of(a).pending == 3; }));

    TestBroker b;
    ASSERT_TRUE(b.start(on_port(port_b)));
    // Being connected is not enough: pending reaches zero only when neither the queue nor the
    // sender has a message left waiting.
    ASSERT_TRUE(eventually([&] { return report_of(a).status.connected && report_of(a).pending == 0; }));
    // The bridge name and the count are fields of the log event, not part of its message, so they
    // are looked for in the rendered line. count=3 means that one flush found all three messages.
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
    // This subscriber came after the flush, so B can only have served it from its retained
    // messages. The bridge must have passed the retain flag on.
    EXPECT_TRUE(at_b.on("late/queued/2").front().retain);
}

// For brokers with more than one bridge. An unknown name gives an empty report, so a polling test
// keeps waiting instead of failing at once.
BridgeReport report_named(TestBroker& broker, std::string_view name) {
    for (auto& r : broker.broker().bridge_reports())
        if (r.name == name) return r;
    return {};
}

// Two bridges of one broker go to the same TLS listener and differ in their names, client
// identifiers and CA files. Only the one holding the authority that signed B's certificate may
// connect.
TEST(Bridge, OverTlsTrustsTheRemoteCertificateOnlyThroughItsAuthority) {
    tls_acceptor::testing::TestPki pki;
    if (!pki.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    log::Capture logs;
    auto b_config = loopback_config();
    auto tls = config::TlsConfig::make(pki.server_cert, pki.server_key_pkcs8);
    // Port 0 lets the system choose; the real port is read back from the running broker below.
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
    // Needs its own identifier: a broker closes the older connection when a second client arrives
    // with the same one.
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
    // The recorded error must name certificate verification. A refused port or a timeout would
    // also leave the bridge disconnected without proving anything about the authority.
    EXPECT_NE(refused.status.last_error->find("certificate verify failed"), std::string::npos) << *refused.status.last_error;
    EXPECT_FALSE(logs.contains(log::Level::Info, kConnection, "Bridge 'wrong-ca' connected to primary broker: " + remote + " (TLS)"));
    EXPECT_EQ(at_b.on("secure/1").size(), 1u);  // only the trusting bridge delivered it
}

TEST(Bridge, ARefusedRemoteSubscriptionIsAFailureNotASubscription) {
    log::Capture logs;
    TestBroker b;
    ASSERT_TRUE(b.start(loopback_config()));
    auto bridge = quick_bridge("refused", loopback(b.port(ListenerKind::Tcp)));
    // MQTT allows "#" only as the last level of a filter, so this one is invalid by design: the
    // connection succeeds and the subscription is what fails.
    bridge.topics = {{"a/#/b", TopicDirection::in, config::QoS::AtLeastOnce, {}, {}}};  // B answers 0x8F
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    // Looks for the Error line that run() writes when run_connection() returns an error. The text
    // after "Client error: " is left open.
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
    // Ten minutes of back-off. If stopping had to wait for the delay to pass, the 3 s limit below
    // could not be met.
    bridge.first_retry_delay = Duration::from_secs(600);
    auto a_config = loopback_config();
    a_config.bridges = {bridge};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    // This line tells that the first attempt is over and the 600 s wait is next, so the stop below
    // reaches the bridge while it backs off.
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : logs.events())
            if (e.message.starts_with("Bridge 'unreachable' connection attempt 1 failed: ") && e.message.ends_with("retrying in 600s"))
                return true;
        return false;
    }));
    EXPECT_FALSE(report_of(a).status.connected);
    // run() waits for the stop signal alongside run_connection(), so the signal cancels the
    // back-off instead of waiting it out.
    EXPECT_LT(a.stop(), 3s);
    EXPECT_TRUE(logs.contains(log::Level::Info, kConnection, "Bridge 'unreachable' received shutdown signal"));
}

// The bridge the application builds from its settings: everything out and
// everything in at QoS 1, no prefixes.
config::BridgeConfig everything_bridge(std::string client_id, std::string remote, config::BridgeProtocolVersion version,
                                       bool inbound = true) {
    // The bridge name is the same for each caller; only the client identifier differs, replacing
    // the "vantrel_bridge-client" that quick_bridge derives.
    auto c = quick_bridge("vantrel_bridge", std::move(remote));
    c.client_id = std::move(client_id);
    c.protocol_version = version;
    c.topics = {{"#", TopicDirection::out, config::QoS::AtLeastOnce, {}, {}}};
    if (inbound) c.topics.push_back({"#", TopicDirection::in, config::QoS::AtLeastOnce, {}, {}});
    return c;
}

// Publishes `n` messages "0" .. "n-1" on one topic from one client.
void publish_numbered(TestClient& client, const std::string& topic, int n) {
    // Each publish completes before the next begins, so the payloads also tell the order.
    for (int i = 0; i < n; ++i) client.publish(topic, std::to_string(i));
}

// Waits for `expected` messages, then for as long again as loops take to come
// round, and gives the count.
std::size_t settled_count(PacketInbox& inbox, std::size_t expected) {
    // The result of the wait is left aside on purpose, because the caller compares the count: too
    // few messages show after the timeout, too many after the extra half second.
    eventually([&] { return inbox.now().size() >= expected; });
    std::this_thread::sleep_for(500ms);
    return inbox.now().size();
}

// Each broker's bridge points at the other, so a message could circle between them for ever. The
// test counts the copies on both sides and then checks that the traffic has died down.
TEST(BridgeLoops, TwoBrokersBridgedToEachOtherPassEachMessageOncePerBridge) {
    struct Case {
        const char* name;
        config::BridgeProtocolVersion version;
        const char* client_a;  // each broker's bridge client identifier
        const char* client_b;
        bool inbound;
        std::size_t copies_at_b;  // one per bridge that carries a message from A to B
    };
    // Where the bridges also subscribe, a message from A reaches B twice: A's bridge sends it out
    // and B's bridge fetches it. With out-only bridges just the first path is left, hence 1.
    const Case cases[] = {
        {"the application's defaults: MQTT 3.1.1, one client identifier", config::BridgeProtocolVersion::mqttv311,
         "vantrel_bridge", "vantrel_bridge", true, 2},
        {"MQTT 5, each its own identifier", config::BridgeProtocolVersion::mqttv50, "a-bridge", "b-bridge", true, 2},
        {"MQTT 5, out only", config::BridgeProtocolVersion::mqttv50, "a-bridge", "b-bridge", false, 1},
        {"MQTT 3.1.1, out only", config::BridgeProtocolVersion::mqttv311, "vantrel_bridge", "vantrel_bridge", false, 1},
        {"MQTT 3.1.1, each its own identifier: the mark tells", config::BridgeProtocolVersion::mqttv311, "c_bridge",
         "d_bridge", true, 2},
    };
    constexpr int kMessages = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ports are picked before either broker starts, since each configuration has to name
        // the other broker's port.
        const auto port_a = client::testing::free_loopback_port();
        const auto port_b = client::testing::free_loopback_port();
        auto a_config = on_port(port_a);
        a_config.bridges = {everything_bridge(c.client_a, loopback(port_b), c.version, c.inbound)};
        auto b_config = on_port(port_b);
        b_config.bridges = {everything_bridge(c.client_b, loopback(port_a), c.version, c.inbound)};
        TestBroker a, b;
        ASSERT_TRUE(a.start(a_config));
        ASSERT_TRUE(b.start(b_config));
        // Both links have to be up before anything is published; with one missing, B would get
        // fewer copies than the table says.
        ASSERT_TRUE(eventually([&] { return report_of(a).status.connected && report_of(b).status.connected; }));

        runtime::Runtime rt(2);
        PacketInbox on_a, on_b;
        TestClient sub_a(rt, "sub-a", port_a), sub_b(rt, "sub-b", port_b), pub_a(rt, "pub-a", port_a);
        for (auto* client : {&sub_a, &sub_b, &pub_a}) client->connect();
        sub_a.subscribe("t/#", on_a);
        sub_b.subscribe("t/#", on_b);
        publish_numbered(pub_a, "t/a", kMessages);

        // With two copies each, 50 messages make 100 at B, while A's subscriber sees the 50
        // originals only.
        EXPECT_EQ(settled_count(on_b, kMessages * c.copies_at_b), kMessages * c.copies_at_b);
        EXPECT_EQ(settled_count(on_a, kMessages), std::size_t{kMessages}) << "nothing comes back to its origin";
        // Nothing moves any more once the publisher has stopped.
        const auto sent_a = report_of(a).messages_sent, sent_b = report_of(b).messages_sent;
        const auto received_a = report_of(a).messages_received, received_b = report_of(b).messages_received;
        // A slow loop might not have shown in the inboxes yet, but it would still raise these
        // counters, so all four have to stand still.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(report_of(a).messages_sent, sent_a);
        EXPECT_EQ(report_of(b).messages_sent, sent_b);
        EXPECT_EQ(report_of(a).messages_received, received_a);
        EXPECT_EQ(report_of(b).messages_received, received_b);
        // A's bridge sends each message once: 50 sent for 50 published, however many copies B ends
        // up with.
        EXPECT_EQ(sent_a, std::uint64_t{kMessages});
        EXPECT_EQ(sent_b, 0u) << "what came from A is not sent back";
        EXPECT_EQ(on_a.now().size(), std::size_t{kMessages});
        EXPECT_EQ(on_b.now().size(), kMessages * c.copies_at_b);
    }
}

TEST(BridgeLoops, ABrokerBridgedToItselfPassesEachMessageOncePerDirection) {
    for (const auto version : {config::BridgeProtocolVersion::mqttv311, config::BridgeProtocolVersion::mqttv50}) {
        SCOPED_TRACE(version == config::BridgeProtocolVersion::mqttv50 ? "MQTT 5" : "MQTT 3.1.1");
        const auto port = client::testing::free_loopback_port();
        auto config = on_port(port);
        // The remote address is the broker's own port, so one broker plays both ends of the
        // bridge.
        config.bridges = {everything_bridge("self-bridge", loopback(port), version)};
        TestBroker a;
        ASSERT_TRUE(a.start(config));
        ASSERT_TRUE(eventually([&] { return report_of(a).status.connected; }));

        runtime::Runtime rt(2);
        PacketInbox on_a;
        TestClient sub(rt, "sub", port), pub(rt, "pub", port);
        sub.connect();
        pub.connect();
        sub.subscribe("t/#", on_a);
        constexpr int kMessages = 30;
        publish_numbered(pub, "t/self", kMessages);
        // The publisher's own, the bridge's way out and its way back in.
        EXPECT_EQ(settled_count(on_a, 3 * kMessages), std::size_t{3 * kMessages});
        const auto sent = report_of(a).messages_sent;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(report_of(a).messages_sent, sent);
        // For 30 messages the subscriber gets 90 copies, yet the bridge sends 30. What it has
        // brought in or sent out itself is not forwarded again, otherwise this number would be
        // higher.
        EXPECT_EQ(sent, std::uint64_t{kMessages});
    }
}

// Echo detection must not take a repeated message for an echo. The lamp command has the same topic
// and payload 25 times, and each one has to cross.
TEST(BridgeLoops, ARepeatedLocalMessageCrossesEveryTime) {
    client::testing::MosquittoBroker remote;
    if (!remote.start()) GTEST_SKIP() << "mosquitto is not installed";
    auto a_config = loopback_config();
    a_config.bridges = {everything_bridge("vantrel_bridge", loopback(remote.port()), config::BridgeProtocolVersion::mqttv311)};
    TestBroker a;
    ASSERT_TRUE(a.start(a_config));
    ASSERT_TRUE(eventually([&] { return report_of(a).status.connected; }));

    runtime::Runtime rt(2);
    PacketInbox at_remote, at_a;
    TestClient sub_remote(rt, "sub-remote", remote.port()), sub_a(rt, "sub-a", a.port(ListenerKind::Tcp)),
        lamp_switch(rt, "switch", a.port(ListenerKind::Tcp));
    for (auto* client : {&sub_remote, &sub_a, &lamp_switch}) client->connect();
    sub_remote.subscribe("t/lamp", at_remote);
    sub_a.subscribe("t/lamp", at_a);
    // Twenty equal messages over one connection, followed by five more that each use a connection
    // of their own.
    for (int i = 0; i < 20; ++i) lamp_switch.publish("t/lamp", "ON");
    for (int i = 0; i < 5; ++i) {  // one client per command, as a command-line tool sends them
        // Destroyed at the end of each round, which disconnects it before the next client
        // connects.
        TestClient once(rt, "once-" + std::to_string(i), a.port(ListenerKind::Tcp));
        once.connect();
        once.publish("t/lamp", "ON");
    }
    // 20 + 5 = 25 on each side. Fewer at the remote would mean that repeats were swallowed; more
    // at A would mean that echoes were delivered.
    EXPECT_EQ(settled_count(at_remote, 25), 25u);
    EXPECT_EQ(settled_count(at_a, 25), 25u) << "the remote's echoes stay out";
}

// Runs `mosquitto_pub` with these arguments and `input` on its standard input.
bool mosquitto_pub(std::uint16_t port, const std::string& arguments, const std::string& input = {}) {
    // The string goes through a shell, so the arguments are split at spaces and the tool's error
    // output is thrown away.
    const std::string command =
        "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " " + arguments + " 2>/dev/null";
    // Opened for writing, so what is written to the pipe becomes the tool's standard input.
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) return false;
    std::fwrite(input.data(), 1, input.size(), pipe);
    // pclose closes the pipe, which ends the tool's input, then waits for the tool. Zero means
    // that it exited successfully.
    return ::pclose(pipe) == 0;
}

// Starts `broker` with this one bridge and waits until the bridge is connected.
void start_bridged(TestBroker& broker, config::BridgeConfig bridge) {
    // An ASSERT that fails in here only leaves this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    auto config = loopback_config();
    config.bridges = {std::move(bridge)};
    ASSERT_TRUE(broker.start(config));
    ASSERT_TRUE(eventually([&] { return report_of(broker).status.connected; }));
}

TEST(BridgeInbound, ARemoteBurstArrivesWholeAndInOrder) {
    client::testing::MosquittoBroker remote;
    if (!remote.start()) GTEST_SKIP() << "mosquitto is not installed";
    auto bridge = quick_bridge("burst", loopback(remote.port()));
    // The local prefix puts seq/n under in/seq/n, which is the name the subscriber below asks for.
    bridge.topics = {{"seq/#", TopicDirection::in, config::QoS::AtLeastOnce, "in/", {}}};
    TestBroker a;
    ASSERT_NO_FATAL_FAILURE(start_bridged(a, bridge));

    runtime::Runtime rt(2);
    PacketInbox at_a;
    TestClient sub_a(rt, "sub-a", a.port(ListenerKind::Tcp));
    sub_a.connect();
    sub_a.subscribe("in/seq/#", at_a);
    constexpr int kMessages = 1000;  // what mosquitto queues for one client, so that it drops none
    std::string lines;
    // With -l, mosquitto_pub sends each input line as a message of its own, so the payloads are
    // "0" to "999" in order.
    for (int i = 0; i < kMessages; ++i) lines += std::to_string(i) + "\n";
    ASSERT_TRUE(mosquitto_pub(remote.port(), "-q 1 -t seq/n -l", lines));

    ASSERT_TRUE(eventually([&] { return at_a.now().size() >= kMessages; }, 60s)) << at_a.now().size();
    const auto got = at_a.now();
    // The wait above accepts 1000 or more; this check rules out duplicates and makes the indexing
    // below safe to compare one to one.
    ASSERT_EQ(got.size(), std::size_t{kMessages});
    int out_of_order = 0;
    // Message i must carry the text of i. Adding up the mismatches gives one failure with a total
    // instead of up to a thousand separate ones.
    for (int i = 0; i < kMessages; ++i) out_of_order += got[i].payload.view() != std::to_string(i);
    EXPECT_EQ(out_of_order, 0);
}

// A retained message published at the remote broker while the bridge is up
// arrives retained and is kept here: over MQTT 5 the bridge subscribes with
// Retain As Published; over 3.1.1 the bridge mark asks for it, and mosquitto
// and Vantrel honour it.
TEST(BridgeInbound, ARetainedMessageFromTheRemoteIsRetainedHere) {
    struct Case {
        const char* name;
        bool mosquitto_remote;
        config::BridgeProtocolVersion version;
    };
    const Case cases[] = {
        {"mosquitto, MQTT 5", true, config::BridgeProtocolVersion::mqttv50},
        {"mosquitto, MQTT 3.1.1", true, config::BridgeProtocolVersion::mqttv311},
        {"Vantrel, MQTT 5", false, config::BridgeProtocolVersion::mqttv50},
        {"Vantrel, MQTT 3.1.1", false, config::BridgeProtocolVersion::mqttv311},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client::testing::MosquittoBroker mosquitto;
        TestBroker vantrel;
        std::uint16_t remote_port = 0;
        // Both brokers are declared, but only the one the case names is started, and its port
        // becomes the bridge's remote address.
        if (c.mosquitto_remote) {
            if (!mosquitto.start()) GTEST_SKIP() << "mosquitto is not installed";
            remote_port = mosquitto.port();
        } else {
            ASSERT_TRUE(vantrel.start(loopback_config()));
            remote_port = vantrel.port(ListenerKind::Tcp);
        }
        auto bridge = quick_bridge("retained", loopback(remote_port));
        bridge.protocol_version = c.version;
        bridge.topics = {{"r/#", TopicDirection::in, config::QoS::AtLeastOnce, {}, {}}};
        TestBroker a;
        ASSERT_NO_FATAL_FAILURE(start_bridged(a, bridge));

        runtime::Runtime rt(2);
        TestClient at_remote(rt, "remote-pub", remote_port);
        at_remote.connect();
        at_remote.publish("r/1", "kept", /*retain=*/true);
        // The bridge has to take the message in before the late subscriber exists, so that the
        // subscriber depends on what A has retained.
        ASSERT_TRUE(eventually([&] { return report_of(a).messages_received == 1; }));
        PacketInbox later;
        TestClient sub_a(rt, "late-sub", a.port(ListenerKind::Tcp));
        sub_a.connect();
        sub_a.subscribe("r/#", later);
        ASSERT_TRUE(later.wait_for("r/1"));
        // A flag lost on the way would leave nothing retained at A, and wait_for above would
        // already have failed.
        EXPECT_TRUE(later.on("r/1").front().retain);
        EXPECT_EQ(later.on("r/1").front().payload.view(), "kept");
    }
}

// A mosquitto bridge with its defaults ("#" both ways over MQTT 3.1.1, which
// marks its CONNECT and leaves a will on "$SYS/broker/connection/...") connects
// to Vantrel; messages cross both ways once each, and nothing moves once the
// publishers stop.
TEST(BridgeLoops, AMosquittoBridgeWithItsDefaultsCrossesEachMessageOnce) {
    TestBroker a;
    ASSERT_TRUE(a.start(loopback_config()));
    const auto port_a = a.port(ListenerKind::Tcp);
    client::testing::MosquittoBroker m;
    // Extra configuration lines for mosquitto: a bridge to A that carries every topic in both
    // directions at QoS 1 over MQTT 3.1.1. Here Vantrel is the remote side, not the one that
    // bridges.
    if (!m.start("connection to-vantrel\naddress " + loopback(port_a) +
                 "\ntopic # both 1\nbridge_protocol_version mqttv311\n"))
        GTEST_SKIP() << "mosquitto is not installed";

    runtime::Runtime rt(2);
    PacketInbox on_a, on_m;
    TestClient sub_a(rt, "sub-a", port_a), sub_m(rt, "sub-m", m.port()), pub_a(rt, "pub-a", port_a),
        pub_m(rt, "pub-m", m.port());
    for (auto* client : {&sub_a, &sub_m, &pub_a, &pub_m}) client->connect();
    sub_a.subscribe("t/#", on_a);
    sub_m.subscribe("t/#", on_m);
    // Probes have a topic tree of their own, so however many are needed, the counts under t/ stay
    // untouched.
    sub_m.subscribe("probe/#", on_m);
    // The bridge is up once a probe crosses it.
    ASSERT_TRUE(eventually([&] {
        // Published anew in each round: a probe sent before the mosquitto bridge has subscribed at
        // A is lost. Each round waits 500 ms for its probe, and the rounds go on for up to 30 s.
        pub_a.publish("probe/a", "");
        return eventually([&] { return !on_m.on("probe/a").empty(); }, 500ms);
    }, 30s)) << "the mosquitto bridge never got through";

    constexpr std::size_t kMessages = 50;
    publish_numbered(pub_a, "t/a", static_cast<int>(kMessages));
    publish_numbered(pub_m, "t/m", static_cast<int>(kMessages));
    // Each side must get both streams, its own publisher's and the one that crossed the bridge.
    for (auto* inbox : {&on_a, &on_m}) {
        EXPECT_TRUE(eventually([&] { return inbox->on("t/a").size() >= kMessages && inbox->on("t/m").size() >= kMessages; }));
    }
    std::this_thread::sleep_for(500ms);  // for what would loop to come round
    // Compared with the totals half a second later. These include any probes, so only their
    // standing still matters, not their size.
    const auto seen_a = on_a.now().size(), seen_m = on_m.now().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(on_a.now().size(), seen_a);
    EXPECT_EQ(on_m.now().size(), seen_m);
    for (auto* inbox : {&on_a, &on_m}) {
        // Exactly 50: more would mean that a message had come back over the bridge, fewer that one
        // was lost.
        EXPECT_EQ(inbox->on("t/a").size(), kMessages);
        EXPECT_EQ(inbox->on("t/m").size(), kMessages);
    }
}

// A remote broker that accepts every connection and then fails the bridge's
// subscription in the way it is told.
class FailingRemote {
public:
    enum class Mode { Drop, WrongPacketId, Refuse, Accept };

    // Port 0 lets the system choose a free one. The thread starts in the constructor body, when
    // the acceptor and the flags it uses already exist.
    explicit FailingRemote(Mode mode) : mode_(mode), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FailingRemote() {
        // Set before the wake-up connection, because serve() checks the flag as soon as accept
        // returns.
        stopping_ = true;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket wake(io);
        boost::system::error_code ec;
        // The server thread may be blocked in accept, which this connection releases. It may also
        // be reading from a bridge, and then join returns only after that bridge has closed its
        // side; the test declares the remote before the broker, so the broker goes first.
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_.load(); }
    // May be called while the server thread runs, hence the atomic. A connection already open sees
    // the new mode at its next SUBSCRIBE.
    void set_mode(Mode mode) { mode_ = mode; }

private:
    using Socket = boost::asio::ip::tcp::socket;

    // One packet: its first byte and its body; nothing when the peer closed.
    static std::optional<std::pair<std::uint8_t, std::string>> read_packet(Socket& s) {
        boost::system::error_code ec;
        std::uint8_t header = 0;
        boost::asio::read(s, boost::asio::buffer(&header, 1), ec);
        if (ec) return std::nullopt;
        // MQTT's remaining length takes seven bits from each byte, lowest group first, and a set
        // top bit announces another byte. The bytes 0x80 0x01 give 0 + (1 << 7) = 128.
        std::size_t length = 0;
        for (int shift = 0;; shift += 7) {
            std::uint8_t b = 0;
            boost::asio::read(s, boost::asio::buffer(&b, 1), ec);
            if (ec) return std::nullopt;
            length |= std::size_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) break;
        }
        std::string body(length, '\0');
        boost::asio::read(s, boost::asio::buffer(body), ec);
        if (ec) return std::nullopt;
        return std::pair{header, std::move(body)};
    }

    void serve() {
        // Serves one connection at a time. The socket belongs to the loop body, so each `continue`
        // closes the connection before the next accept.
        while (!stopping_) {
            Socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stopping_) return;
            // Counted on accept, before the CONNECT is read, so the count can run ahead of what
            // the bridge has logged about that connection.
            ++connections_;
            if (!read_packet(s)) continue;  // CONNECT (MQTT 3.1.1)
            // A CONNACK with a remaining length of 2, no session present and return code 0: the
            // connection itself is accepted in each mode.
            const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
            boost::asio::write(s, boost::asio::buffer(connack), ec);
            // Leaving now closes the socket after the CONNACK, so the bridge counts as connected
            // but never gets a SUBACK.
            if (mode_ == Mode::Drop) continue;
            while (auto packet = read_packet(s)) {
                // 0x82 is the first byte of a SUBSCRIBE, whose body begins with the two-byte
                // packet identifier. Other packets are read and left unanswered.
                if (packet->first != 0x82 || packet->second.size() < 2) continue;
                std::uint16_t id = (std::uint8_t(packet->second[0]) << 8) | std::uint8_t(packet->second[1]);
                // Read once per packet, so that a set_mode() in between cannot mix one mode's
                // identifier with another mode's code.
                const Mode mode = mode_;
                // A SUBSCRIBE with identifier 1 is answered for identifier 2, so the bridge's own
                // request stays open.
                if (mode == Mode::WrongPacketId) ++id;
                // 0x80 is MQTT 3.1.1's failure code; 0x01 grants QoS 1, the level the mapping asks
                // for.
                const std::uint8_t code = mode == Mode::Refuse ? 0x80 : 0x01;
                const std::uint8_t suback[] = {0x90, 0x03, std::uint8_t(id >> 8), std::uint8_t(id), code};
                boost::asio::write(s, boost::asio::buffer(suback), ec);
            }
        }
    }

    std::atomic<Mode> mode_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Each case fails the subscription at a different point after a successful CONNECT. A second
// connection proves the retry, and switching the remote to Accept proves that the bridge recovers
// without a restart.
TEST(BridgeSubscriptions, AFailedRemoteSubscriptionIsRetriedLikeAFailedConnection) {
    struct Case {
        const char* name;
        FailingRemote::Mode mode;
    };
    const Case cases[] = {
        {"closed between CONNACK and SUBACK", FailingRemote::Mode::Drop},
        {"SUBACK for another packet identifier", FailingRemote::Mode::WrongPacketId},
        {"SUBACK 0x80", FailingRemote::Mode::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        FailingRemote remote(c.mode);
        auto bridge = quick_bridge("flaky", loopback(remote.port()));
        bridge.protocol_version = config::BridgeProtocolVersion::mqttv311;
        bridge.topics = {{"down/#", TopicDirection::in, config::QoS::AtLeastOnce, {}, {}}};
        auto a_config = loopback_config();
        a_config.bridges = {bridge};
        TestBroker a;
        ASSERT_TRUE(a.start(a_config));
        // A SUBACK for another identifier leaves the subscription unanswered: it times out.
        ASSERT_TRUE(eventually([&] { return remote.connections() >= 2; }, 30s)) << remote.connections();
        // An accepted CONNECT alone must not show as connected: the status stays down, with an
        // error recorded, until the subscription holds too.
        EXPECT_FALSE(report_of(a).status.connected);
        EXPECT_TRUE(report_of(a).status.last_error.has_value());
        EXPECT_FALSE(logs.contains(log::Level::Info, kConnection, "Bridge 'flaky' subscribed to remote topic: down/# (QoS: AtLeastOnce)"));
        if (c.mode == FailingRemote::Mode::Refuse) {
            // The second connection is counted before its SUBACK is read: wait for its refusal too.
            std::size_t refusals = 0;
            // Starts counting from zero at each poll, since the whole log is read again every
            // time.
            const bool logged_twice = eventually([&] {
                refusals = 0;
                for (const auto& e : logs.events())
                    refusals += e.level == log::Level::Error &&
                                e.message.starts_with("Bridge 'flaky' connection failed: Client error: ");
                return refusals >= 2;
            });
            EXPECT_TRUE(logged_twice) << "logged at every attempt, got " << refusals;
        }

        // The remote mends its ways: the next attempt holds.
        remote.set_mode(FailingRemote::Mode::Accept);
        // The same running bridge must come up on a later attempt, and only now may the
        // subscription line appear in the log.
        ASSERT_TRUE(eventually([&] { return report_of(a).status.connected; }));
        EXPECT_TRUE(logs.contains(log::Level::Info, kConnection, "Bridge 'flaky' subscribed to remote topic: down/# (QoS: AtLeastOnce)"));
    }
}

}  // namespace
}  // namespace quenlo::broker::bridge
