#pragma once
// Test support: the client's round trips that every transport and broker
// must pass, and the runtime the tests drive the client from.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "client/direct/direct_connect.hpp"
#include "client/mqtt_client.hpp"
#include "client/testing/message_inbox.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::client::testing {

namespace asio = boost::asio;
using codec::QoS;

// Settings for a client before it connects (TLS settings, say).
using Prepare = std::function<void(MqttClient&)>;

inline codec::SharedBytes bytes(std::string_view text) { return codec::SharedBytes::copy_of(text); }

inline ConnectOptions options_for(const std::string& id, bool v5) {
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

inline void exercise_qos_both_ways(ClientRuntime& run, const std::string& address, bool v5, const Prepare& prepare = {}) {
    SCOPED_TRACE(v5 ? "MQTT 5.0" : "MQTT 3.1.1");
    const std::string tag = v5 ? "v5" : "v311";
    MessageInbox inbox;
    auto receiver = MqttClient::with_options(options_for("recv-" + tag, v5));
    auto sender = MqttClient::with_options(options_for("send-" + tag, v5));
    if (prepare) prepare(receiver), prepare(sender);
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

inline void exercise_retained_and_will(ClientRuntime& run, const std::string& address, const Prepare& prepare = {}) {
    // The inboxes outlive the clients whose callbacks fill them.
    MessageInbox wills;
    MessageInbox retained;
    auto watcher = MqttClient::with_options(options_for("watcher", true));
    if (prepare) prepare(watcher);
    ASSERT_TRUE(run(watcher.connect_with_options(address, options_for("watcher", true))));
    ASSERT_TRUE(run(watcher.subscribe("will/#", {QoS::AtLeastOnce}, wills.callback())));

    // A retained message reaches a subscriber that comes afterwards, marked retained.
    auto publisher = MqttClient::with_options(options_for("keeper", true));
    if (prepare) prepare(publisher);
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
    if (prepare) prepare(doomed);
    ASSERT_TRUE(run(doomed.connect_with_options(address, leaving)));
    direct::stop_connection(doomed.state());  // the stream closes, no DISCONNECT
    auto got = wills.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "will/leaving");
    EXPECT_EQ(got[0].payload, "gone");
    run(publisher.disconnect());
    run(watcher.disconnect());
}

}  // namespace quenlo::client::testing
