// The client against a scripted server on loopback: what a server sends is
// checked as the broker checks what a client sends, a violation ends the
// connection (MQTT 5.0 with a DISCONNECT that gives the reason), and a QoS 2
// message cut off after its PUBREC resumes with PUBREL on the next connection.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "client/direct/client_state.hpp"
#include "client/mqtt_client.hpp"
#include "client/testing/client_exercises.hpp"
#include "client/testing/fake_remote.hpp"
#include "client/testing/message_inbox.hpp"
#include "client/testing/mosquitto_broker.hpp"
#include "client/testing/reverse_codec.hpp"
#include "codec/packet_fmt.hpp"

namespace quenlo::client {
namespace {

using namespace std::chrono_literals;
using codec::QoS;
using codec::ReasonCode;
using testing::ClientRuntime;
using testing::FakeRemote;
using testing::MessageInbox;

codec::PublishPacket publish(std::string topic, QoS qos = QoS::AtLeastOnce, std::size_t payload = 1) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    p.qos = qos;
    if (qos != QoS::AtMostOnce) p.packet_id = 7;
    p.payload = codec::SharedBytes::copy_of(std::string(payload, 'x'));
    return p;
}

codec::PublishPacket with_alias(codec::PublishPacket p, std::uint32_t alias) {
    (void)p.properties.add_integer(codec::PropertyId::TopicAlias, alias);
    return p;
}

// Connects `client` to the remote, which answers with `connack`.
std::optional<codec::ConnectPacket> connect(ClientRuntime& run, MqttClient& client, FakeRemote& remote,
                                            const ConnectOptions& options, codec::ConnackPacket connack = {}) {
    auto connected = std::async(std::launch::async, [&] { return run(client.connect_with_options(remote.address(), options)); });
    auto connect = remote.accept();
    if (connect) remote.send(connack);
    auto result = connected.get();
    EXPECT_TRUE(result) << result.error().to_string();
    return connect;
}

// A persistent session that the client re-establishes by itself, quickly.
ConnectOptions persistent(std::string id) {
    ConnectOptions o(std::move(id));
    o.clean_start = false;
    o.session_expiry_interval = 300;
    o.reconnect.initial_delay = 20ms;
    return o;
}

struct Violation {
    const char* name;
    std::vector<codec::Packet> packets;  // sent after the CONNACK, in order
    ReasonCode reason;
    std::vector<std::uint8_t> raw = {};  // then these bytes
};

std::vector<Violation> violations() {
    codec::PublishPacket bad_response = publish("ok");
    (void)bad_response.properties.add_string(codec::PropertyId::ResponseTopic, "back/+");
    return {
        {"multi-level wildcard in the topic", {publish("down/#")}, ReasonCode::ProtocolError},
        {"single-level wildcard in the topic", {publish("down/+/x", QoS::AtMostOnce)}, ReasonCode::ProtocolError},
        {"wildcard in the Response Topic", {bad_response}, ReasonCode::ProtocolError},
        {"empty topic without an alias", {publish("")}, ReasonCode::ProtocolError},
        {"alias never set", {with_alias(publish(""), 3)}, ReasonCode::ProtocolError},
        {"alias above our maximum", {with_alias(publish("t"), 11)}, ReasonCode::ProtocolError},
        {"second CONNACK", {codec::ConnackPacket{}}, ReasonCode::ProtocolError},
        {"CONNECT from the server", {codec::ConnectPacket{}}, ReasonCode::ProtocolError},
        {"PUBLISH above our Maximum Packet Size", {publish("big", QoS::AtLeastOnce, 2000)}, ReasonCode::PacketTooLarge},
        // QoS 0 PUBLISH, topic C3 28 (a lead byte without its continuation).
        {"ill-formed UTF-8 in the topic", {}, ReasonCode::MalformedPacket, {0x30, 0x06, 0x00, 0x02, 0xC3, 0x28, 0x00, 0x78}},
    };
}

TEST(ServerPackets, AViolationEndsTheConnectionWithItsReason) {
    ClientRuntime run;
    for (const auto& v : violations()) {
        SCOPED_TRACE(v.name);
        FakeRemote remote;
        ConnectOptions o("checked");
        o.reconnect.enabled = false;
        o.topic_alias_maximum = 10;
        o.maximum_packet_size = 1024;
        auto client = MqttClient::with_options(o);
        MessageInbox inbox;
        client.state().callbacks.register_callback("#", inbox.callback(), true);
        auto hello = connect(run, client, remote, o);
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->properties.integer(codec::PropertyId::MaximumPacketSize), 1024u);
        for (const auto& p : v.packets) remote.send(p);
        if (!v.raw.empty()) remote.send_bytes(v.raw);
        auto answer = remote.next();
        ASSERT_TRUE(answer && std::holds_alternative<codec::DisconnectPacket>(*answer))
            << (answer ? codec::to_string(*answer) : "nothing");  // no PUBACK first
        EXPECT_EQ(std::get<codec::DisconnectPacket>(*answer).reason_code, v.reason);
        EXPECT_TRUE(remote.closes_within(5s));
        EXPECT_TRUE(inbox.now().empty());
        EXPECT_FALSE(client.is_connected());
    }
}

// MQTT 3.1.1 has no reason to give: the connection is simply closed.
TEST(ServerPackets, AViolationUnderMqtt311ClosesTheConnection) {
    ClientRuntime run;
    FakeRemote remote;
    auto o = testing::options_for("checked-311", false);
    auto client = MqttClient::with_options(o);
    MessageInbox inbox;
    client.state().callbacks.register_callback("#", inbox.callback(), true);
    ASSERT_TRUE(connect(run, client, remote, o));
    remote.send(publish("down/#"));
    EXPECT_FALSE(remote.next());
    EXPECT_TRUE(remote.closed());
    EXPECT_TRUE(inbox.now().empty());
}

// What passes: an alias set with its topic, then used alone; the message is
// delivered under the topic the alias names. Without options the client
// still sends a Maximum Packet Size.
TEST(ServerPackets, AKnownAliasIsDeliveredUnderItsTopic) {
    ClientRuntime run;
    FakeRemote remote;
    ConnectOptions o("aliases");
    o.reconnect.enabled = false;
    o.topic_alias_maximum = 10;
    auto client = MqttClient::with_options(o);
    MessageInbox inbox;
    client.state().callbacks.register_callback("#", inbox.callback(), true);
    auto hello = connect(run, client, remote, o);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->properties.integer(codec::PropertyId::MaximumPacketSize), kDefaultMaximumPacketSize);
    remote.send(with_alias(publish("up/a", QoS::AtMostOnce), 2));
    remote.send(with_alias(publish("", QoS::AtMostOnce), 2));
    auto got = inbox.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].topic, "up/a");
    EXPECT_EQ(got[1].topic, "up/a");
    EXPECT_TRUE(client.is_connected());
    run(client.disconnect());
}

// A QoS 2 message whose PUBREC came before the connection was lost: the next
// connection (the session resumed) carries its PUBREL under the same
// identifier, never the PUBLISH again [MQTT-4.4.0-1]; its PUBCOMP ends it.
TEST(ServerPackets, AQos2MessagePastItsPubrecResumesWithPubrel) {
    ClientRuntime run;
    FakeRemote remote;
    const ConnectOptions o = persistent("resumes");
    auto client = MqttClient::with_options(o);
    ASSERT_TRUE(connect(run, client, remote, o));

    auto published = std::async(std::launch::async, [&] {
        return run(client.publish("q2/x", codec::SharedBytes::copy_of(std::string_view("once")), {QoS::ExactlyOnce}));
    });
    auto first = remote.next();
    ASSERT_TRUE(first && std::holds_alternative<codec::PublishPacket>(*first));
    const std::uint16_t id = *std::get<codec::PublishPacket>(*first).packet_id;
    remote.send(codec::PubrecPacket{id});
    auto pubrel = remote.next();
    ASSERT_TRUE(pubrel && std::holds_alternative<codec::PubrelPacket>(*pubrel));
    remote.drop();  // lost before its PUBCOMP
    EXPECT_FALSE(published.get());  // the publisher learns no PUBCOMP came

    auto again = remote.accept();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->clean_start);
    codec::ConnackPacket resumed;
    resumed.session_present = true;
    remote.send(resumed);
    auto resent = remote.next();
    ASSERT_TRUE(resent) << "nothing resent";
    ASSERT_TRUE(std::holds_alternative<codec::PubrelPacket>(*resent)) << codec::to_string(*resent);
    EXPECT_EQ(std::get<codec::PubrelPacket>(*resent).packet_id, id);
    remote.send(codec::PubcompPacket{id});
    EXPECT_FALSE(remote.next(300ms));  // and nothing else
    auto& state = client.state();
    auto holds = [&] {
        std::lock_guard lock(state.mutex);
        return state.outgoing.in_flight(id) || state.outgoing.reserved(id) || state.held.find(id) != nullptr;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (holds() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(holds());
    run(client.disconnect());
}

// With a default codec, a publish goes out encoded under the codec's Content
// Type unless it asks to skip the codec; a received message with that Content
// Type is delivered decoded.
TEST(ServerPackets, PayloadCodecsWorkBothWays) {
    ClientRuntime run;
    FakeRemote remote;
    auto registry = std::make_shared<payload::CodecRegistry>();
    registry->register_codec("reverse", std::make_shared<testing::ReverseCodec>());
    registry->register_codec("application/x-reverse", std::make_shared<testing::ReverseCodec>());
    registry->set_default_codec("reverse");
    ConnectOptions o("codecs");
    o.reconnect.enabled = false;
    o.codec_registry = registry;
    auto client = MqttClient::with_options(o);
    MessageInbox inbox;
    client.state().callbacks.register_callback("#", inbox.callback(), true);
    ASSERT_TRUE(connect(run, client, remote, o));

    for (const bool skip : {false, true}) {
        PublishOptions options;
        options.skip_codec = skip;
        ASSERT_TRUE(run(client.publish("t", codec::SharedBytes::copy_of(std::string_view("abc")), options)));
        auto sent = remote.next();
        ASSERT_TRUE(sent && std::holds_alternative<codec::PublishPacket>(*sent));
        const auto& p = std::get<codec::PublishPacket>(*sent);
        EXPECT_EQ(p.payload.view(), skip ? "abc" : "cba");
        auto content_type = p.properties.string(codec::PropertyId::ContentType);
        EXPECT_EQ(content_type.has_value(), !skip);
        if (content_type) {
            EXPECT_EQ(content_type->view(), "application/x-reverse");
        }
    }
    auto incoming = publish("in", QoS::AtMostOnce);
    incoming.payload = codec::SharedBytes::copy_of(std::string_view("olleh"));
    (void)incoming.properties.add_string(codec::PropertyId::ContentType, "application/x-reverse");
    remote.send(incoming);
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "hello");
    run(client.disconnect());
}

// The listeners hear each connection, each wait before a reconnection attempt
// and a failed TLS connect, in that order.
TEST(ServerPackets, ListenersHearConnectionEventsInOrder) {
    ClientRuntime run;
    FakeRemote remote;
    const ConnectOptions o = persistent("events");
    auto client = MqttClient::with_options(o);
    std::mutex mutex;
    std::vector<ConnectionEvent> heard;
    for (int listener = 0; listener < 2; ++listener) {
        client.add_connection_listener([&, listener](ConnectionEvent e) {
            std::lock_guard lock(mutex);
            if (listener == 0) heard.push_back(std::move(e));
        });
    }
    ASSERT_TRUE(connect(run, client, remote, o));
    remote.drop();
    ASSERT_TRUE(remote.accept());
    codec::ConnackPacket resumed;
    resumed.session_present = true;
    remote.send(resumed);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (heard.size() >= 3 || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    run(client.disconnect());
    for (int i = 0; i < 400; ++i) {  // the monitor ends at its next look
        {
            std::lock_guard lock(client.state().mutex);
            if (!client.state().monitor_running) break;
        }
        std::this_thread::sleep_for(5ms);
    }

    // A TLS connect that fails, reconnection enabled: Disconnected with the error.
    ClientTlsConfig nowhere("localhost", {boost::asio::ip::make_address("127.0.0.1"), testing::free_loopback_port()});
    nowhere.connect_timeout = 2s;
    auto failed = run(client.connect_with_tls(nowhere, o));
    ASSERT_FALSE(failed);
    std::lock_guard lock(mutex);
    const std::vector<ConnectionEvent> expected{
        {ConnectionEvent::Connected{false}},
        {ConnectionEvent::Reconnecting{1}},
        {ConnectionEvent::Connected{true}},
        {ConnectionEvent::Disconnected{failed.error().to_string()}},
    };
    EXPECT_EQ(heard, expected);
}

// An enhanced-authentication handler with one answer to every challenge; it
// records what the server sent.
class ScriptedAuth : public direct::AuthHandler {
public:
    explicit ScriptedAuth(direct::AuthChallengeResponse answer) : answer_(std::move(answer)) {}

    boost::asio::awaitable<Result<direct::AuthChallengeResponse>> handle_challenge(
        std::string method, std::optional<std::vector<std::uint8_t>> data) override {
        std::lock_guard lock(mutex_);
        challenges_.emplace_back(std::move(method), std::move(data));
        co_return answer_;
    }
    boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> initial_response(std::string) override {
        co_return std::optional<std::vector<std::uint8_t>>{};
    }
    std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> challenges() const {
        std::lock_guard lock(mutex_);
        return challenges_;
    }

private:
    direct::AuthChallengeResponse answer_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> challenges_;
};

codec::AuthPacket server_auth(ReasonCode reason, std::optional<std::vector<std::uint8_t>> data = std::nullopt) {
    codec::AuthPacket auth;
    auth.reason_code = reason;
    (void)auth.properties.add_string(codec::PropertyId::AuthenticationMethod, "SCRAM-X");
    if (data) (void)auth.properties.add_binary(codec::PropertyId::AuthenticationData, codec::SharedBytes::copy_of(*data));
    return auth;
}

// An AUTH from the server after the CONNACK: the client answers it through
// its authentication handler and stays connected, or, when it cannot take
// part, ends the connection with a DISCONNECT that says why [MQTT-4.12.1-2]:
// a Protocol Error when the server had no business sending it (our CONNECT
// named no Authentication Method [MQTT-4.12.0-6], or a Re-authenticate,
// which only a client sends), an Unspecified error when our side gives up.
TEST(ServerPackets, AnAuthAfterConnackIsAnsweredOrEndsTheConnection) {
    struct Case {
        const char* name;
        bool method;                                         // our CONNECT names "SCRAM-X"
        std::optional<direct::AuthChallengeResponse> handler;  // none: no handler
        ReasonCode reason;                                   // of the server's AUTH
        std::optional<std::vector<std::uint8_t>> answer;     // the AUTH data we send back
        std::optional<ReasonCode> disconnect;                // none: we stay connected
    };
    const std::vector<std::uint8_t> ours = {9, 8, 7};
    const Case cases[] = {
        {"the handler answers the challenge", true, direct::AuthContinue{ours}, ReasonCode::ContinueAuthentication,
         ours, std::nullopt},
        {"the handler is satisfied", true, direct::AuthSuccess{}, ReasonCode::ContinueAuthentication, std::nullopt,
         std::nullopt},
        {"the server reports success", true, direct::AuthSuccess{}, ReasonCode::Success, std::nullopt, std::nullopt},
        {"the handler aborts", true, direct::AuthAbort{"no"}, ReasonCode::ContinueAuthentication, std::nullopt,
         ReasonCode::UnspecifiedError},
        {"a method but no handler", true, std::nullopt, ReasonCode::ContinueAuthentication, std::nullopt,
         ReasonCode::UnspecifiedError},
        {"no method and no handler", false, std::nullopt, ReasonCode::ContinueAuthentication, std::nullopt,
         ReasonCode::ProtocolError},
        {"Re-authenticate from the server", true, direct::AuthSuccess{}, ReasonCode::ReAuthenticate, std::nullopt,
         ReasonCode::ProtocolError},
    };
    ClientRuntime run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemote remote;
        ConnectOptions o("reauth");
        o.reconnect.enabled = false;
        if (c.method) o.authentication_method = "SCRAM-X";
        auto client = MqttClient::with_options(o);
        std::shared_ptr<ScriptedAuth> handler;
        if (c.handler) {
            handler = std::make_shared<ScriptedAuth>(*c.handler);
            client.set_auth_handler(handler);
        }
        ASSERT_TRUE(connect(run, client, remote, o));
        remote.send(server_auth(c.reason, std::vector<std::uint8_t>{1, 2}));

        if (c.answer) {
            auto answer = remote.next();
            ASSERT_TRUE(answer && std::holds_alternative<codec::AuthPacket>(*answer))
                << (answer ? codec::to_string(*answer) : "nothing");
            const auto& auth = std::get<codec::AuthPacket>(*answer);
            EXPECT_EQ(auth.reason_code, ReasonCode::ContinueAuthentication);
            EXPECT_EQ(auth.properties.string(codec::PropertyId::AuthenticationMethod)->view(), "SCRAM-X");
            auto data = auth.properties.binary(codec::PropertyId::AuthenticationData);
            ASSERT_TRUE(data);
            EXPECT_EQ(std::vector<std::uint8_t>(data->begin(), data->end()), *c.answer);
            remote.send(server_auth(ReasonCode::Success));
        }
        if (handler && c.reason == ReasonCode::ContinueAuthentication) {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (handler->challenges().empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            const auto seen = handler->challenges();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].first, "SCRAM-X");
            EXPECT_EQ(seen[0].second, (std::vector<std::uint8_t>{1, 2}));
        }
        if (!c.disconnect) {
            EXPECT_FALSE(remote.next(300ms)) << "nothing more is sent";
            EXPECT_TRUE(client.is_connected());
            run(client.disconnect());
            continue;
        }
        auto answer = remote.next();
        ASSERT_TRUE(answer && std::holds_alternative<codec::DisconnectPacket>(*answer))
            << (answer ? codec::to_string(*answer) : "nothing");
        EXPECT_EQ(std::get<codec::DisconnectPacket>(*answer).reason_code, *c.disconnect);
        EXPECT_TRUE(remote.closes_within(5s));
        EXPECT_FALSE(client.is_connected());
    }
}

}  // namespace
}  // namespace quenlo::client
