// The client against real brokers on loopback: our own broker (in-process)
// and mosquitto (a separate process): QoS 0, 1 and 2 both ways in both
// protocol versions, a retained message, a will, and a reconnection that
// delivers the publishes queued while the broker was down exactly once.
#include "client/mqtt_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "broker/server/testing/test_broker.hpp"
#include "client/direct/client_state.hpp"
#include "client/direct/direct_connect.hpp"
#include "client/testing/message_inbox.hpp"
#include "client/testing/mosquitto_broker.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using codec::QoS;
using testing::MessageInbox;

codec::SharedBytes bytes(std::string_view text) { return codec::SharedBytes::copy_of(text); }

ConnectOptions options_for(const std::string& id, bool v5) {
    ConnectOptions o(id);
    o.protocol_v5 = v5;
    o.reconnect.enabled = false;
    return o;
}

// Runs the client's operations on a runtime of its own.
class ClientRuntime {
public:
    template <typename T>
    T operator()(asio::awaitable<T> task) {
        return rt_.block_on(std::move(task));
    }

private:
    runtime::Runtime rt_{2};
};

void exercise_qos_both_ways(ClientRuntime& run, const std::string& address, bool v5) {
    SCOPED_TRACE(v5 ? "MQTT 5.0" : "MQTT 3.1.1");
    const std::string tag = v5 ? "v5" : "v311";
    MessageInbox inbox;
    auto receiver = MqttClient::with_options(options_for("recv-" + tag, v5));
    auto sender = MqttClient::with_options(options_for("send-" + tag, v5));
    ASSERT_TRUE(run(receiver.connect_with_options(address, options_for("recv-" + tag, v5))));
    ASSERT_TRUE(run(sender.connect_with_options(address, options_for("send-" + tag, v5))));
    auto granted = run(receiver.subscribe("flow/" + tag + "/#", {QoS::ExactlyOnce}, inbox.callback()));
    ASSERT_TRUE(granted) << granted.error().to_string();
    EXPECT_EQ(granted->second, QoS::ExactlyOnce);
    for (auto qos : {QoS::AtMostOnce, QoS::AtLeastOnce, QoS::ExactlyOnce}) {
        auto sent = run(sender.publish("flow/" + tag + "/" + std::to_string(codec::qos_value(qos)),
                                       bytes("m" + std::to_string(codec::qos_value(qos))), {qos}));
        ASSERT_TRUE(sent) << sent.error().to_string();
        EXPECT_EQ(sent->has_value(), qos != QoS::AtMostOnce);
    }
    auto got = inbox.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    // Each topic has its dispatch thread: no order across topics.
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.topic < b.topic; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].topic, "flow/" + tag + "/" + std::to_string(i));
        EXPECT_EQ(got[i].payload, "m" + std::to_string(i));
        EXPECT_EQ(codec::qos_value(got[i].qos), i);
    }
    ASSERT_TRUE(run(receiver.unsubscribe("flow/" + tag + "/#")));
    EXPECT_TRUE(run(sender.disconnect()));
    EXPECT_TRUE(run(receiver.disconnect()));
}

void exercise_retained_and_will(ClientRuntime& run, const std::string& address) {
    // The inboxes outlive the clients whose callbacks fill them.
    MessageInbox wills;
    MessageInbox retained;
    auto watcher = MqttClient::with_options(options_for("watcher", true));
    ASSERT_TRUE(run(watcher.connect_with_options(address, options_for("watcher", true))));
    ASSERT_TRUE(run(watcher.subscribe("will/#", {QoS::AtLeastOnce}, wills.callback())));

    // A retained message reaches a subscriber that comes afterwards, marked retained.
    auto publisher = MqttClient::with_options(options_for("keeper", true));
    ASSERT_TRUE(run(publisher.connect_with_options(address, options_for("keeper", true))));
    ASSERT_TRUE(run(publisher.publish("keep/a", bytes("kept"), {QoS::AtLeastOnce, true})));
    ASSERT_TRUE(run(publisher.subscribe("keep/#", {QoS::AtLeastOnce}, retained.callback())));
    auto kept = retained.wait_for(1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].payload, "kept");
    EXPECT_TRUE(kept[0].retain);
    ASSERT_TRUE(run(publisher.publish("keep/a", bytes(""), {QoS::AtLeastOnce, true})));  // clears it

    // A client that goes away without DISCONNECT leaves its will.
    auto leaving = options_for("leaving", true);
    leaving.will = codec::WillMessage{"will/leaving", bytes("gone"), QoS::AtLeastOnce, false, {}};
    auto doomed = MqttClient::with_options(leaving);
    ASSERT_TRUE(run(doomed.connect_with_options(address, leaving)));
    direct::stop_connection(doomed.state());  // the stream closes, no DISCONNECT
    auto got = wills.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "will/leaving");
    EXPECT_EQ(got[0].payload, "gone");
    run(publisher.disconnect());
    run(watcher.disconnect());
}

class OwnBroker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start(broker::server::testing::loopback_config()));
        address_ = "mqtt://127.0.0.1:" + std::to_string(broker_.port(broker::server::ListenerKind::Tcp));
    }
    ClientRuntime run_;
    broker::server::testing::TestBroker broker_;
    std::string address_;
};

TEST_F(OwnBroker, QosBothWaysInBothVersions) {
    exercise_qos_both_ways(run_, address_, true);
    exercise_qos_both_ways(run_, address_, false);
}

TEST_F(OwnBroker, RetainedMessageAndWill) { exercise_retained_and_will(run_, address_); }

TEST_F(OwnBroker, SecondConnectWhileConnectedIsRefused) {
    auto c = MqttClient::with_options(options_for("twice", true));
    ASSERT_TRUE(run_(c.connect_with_options(address_, options_for("twice", true))));
    auto again = run_(c.connect_with_options(address_, options_for("twice", true)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Already connected");
    auto off = MqttClient::with_options(options_for("off", true));
    auto refused = run_(off.publish("t", bytes("x"), {QoS::AtLeastOnce}));
    ASSERT_FALSE(refused);  // clean session: nothing is queued
    EXPECT_EQ(refused.error().to_string(), "Not connected");
}

TEST(ClientReconnection, QueuedPublishesArriveOnceAfterTheBrokerReturns) {
    ClientRuntime run;
    auto first = std::make_unique<broker::server::testing::TestBroker>();
    ASSERT_TRUE(first->start(broker::server::testing::loopback_config()));
    const auto port = first->port(broker::server::ListenerKind::Tcp);
    const std::string address = "mqtt://127.0.0.1:" + std::to_string(port);

    MessageInbox inbox;
    ConnectOptions o("persistent");
    o.clean_start = false;
    o.session_expiry_interval = 300;
    o.reconnect.initial_delay = 50ms;
    o.reconnect.max_delay = 200ms;
    o.session_limits.max_queued_messages = 3;
    auto client = MqttClient::with_options(o);
    ASSERT_TRUE(run(client.connect_with_options(address, o)));
    ASSERT_TRUE(run(client.subscribe("r/#", {QoS::AtLeastOnce}, inbox.callback())));

    first->stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client.is_connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(client.is_connected());
    std::set<std::uint16_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto queued = run(client.publish("r/" + std::to_string(i), bytes("q" + std::to_string(i)), {QoS::AtLeastOnce}));
        ASSERT_TRUE(queued) << queued.error().to_string();
        ids.insert(**queued);
    }
    EXPECT_EQ(ids.size(), 3u);
    auto full = run(client.publish("r/x", bytes("over"), {QoS::AtLeastOnce}));  // the queue holds 3
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().to_string(), "Invalid state: Offline queue full");

    auto config = broker::server::testing::loopback_config();
    config.bind_addresses = {broker::config::SocketAddress::v4({127, 0, 0, 1}, port)};
    broker::server::testing::TestBroker second;
    ASSERT_TRUE(second.start(config));
    auto got = inbox.wait_for(3, 20s);
    ASSERT_EQ(got.size(), 3u);
    // Anything else would have come by now: a second round trip after them.
    ASSERT_TRUE(run(client.publish("r/end", bytes("end"), {QoS::AtLeastOnce})));
    got = inbox.wait_for(4);
    ASSERT_EQ(got.size(), 4u);
    std::multiset<std::string> payloads;
    for (const auto& m : got) payloads.insert(m.payload);
    EXPECT_EQ(payloads, (std::multiset<std::string>{"q0", "q1", "q2", "end"}));
    run(client.disconnect());
}

class Mosquitto : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::find_mosquitto().empty()) GTEST_SKIP() << "mosquitto is not installed";
        ASSERT_TRUE(broker_.start());
        address_ = "mqtt://127.0.0.1:" + std::to_string(broker_.port());
    }
    ClientRuntime run_;
    testing::MosquittoBroker broker_;
    std::string address_;
};

TEST_F(Mosquitto, QosBothWaysInBothVersions) {
    exercise_qos_both_ways(run_, address_, true);
    exercise_qos_both_ways(run_, address_, false);
}

TEST_F(Mosquitto, RetainedMessageAndWill) { exercise_retained_and_will(run_, address_); }

}  // namespace
}  // namespace quenlo::client
