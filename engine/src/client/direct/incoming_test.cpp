// The rules for what the server sends, without sockets: the checks on its
// PUBLISH, the packets only a client or the handshake may carry, payload
// decoding by Content Type, and the DISCONNECT each failure earns.
#include "client/direct/incoming.hpp"

#include <gtest/gtest.h>

#include "client/testing/reverse_codec.hpp"

namespace quenlo::client::direct {
namespace {

using codec::QoS;
using codec::ReasonCode;

codec::PublishPacket sent_publish(std::string topic, std::optional<std::uint32_t> alias = std::nullopt) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    p.qos = QoS::AtLeastOnce;
    p.packet_id = 5;
    p.payload = codec::SharedBytes::copy_of(std::string_view("body"));
    if (alias) (void)p.properties.add_integer(codec::PropertyId::TopicAlias, *alias);
    return p;
}

TEST(IncomingRules, ServerPublishIsCheckedAsAClientsIs) {
    struct Case {
        const char* name;
        codec::PublishPacket packet;
        const char* error;  // "": accepted
        const char* topic;  // as delivered
    };
    codec::PublishPacket wild_response = sent_publish("a");
    (void)wild_response.properties.add_string(codec::PropertyId::ResponseTopic, "r/#");
    const Case cases[] = {
        {"plain topic", sent_publish("a/b"), "", "a/b"},
        {"topic with an alias sets it", sent_publish("up/x", 2), "", "up/x"},
        {"alias alone names the topic set before", sent_publish("", 2), "", "up/x"},
        {"alias set again names the new topic", sent_publish("up/y", 2), "", "up/y"},
        {"multi-level wildcard", sent_publish("down/#"), "Invalid topic name: down/#", ""},
        {"single-level wildcard", sent_publish("+/x"), "Invalid topic name: +/x", ""},
        {"wildcard Response Topic", wild_response, "Invalid topic name: r/#", ""},
        {"empty topic, no alias", sent_publish(""), "Protocol error: Empty topic name without topic alias", ""},
        {"unknown alias", sent_publish("", 3), "Protocol error: Topic alias 3 not found", ""},
        {"alias 0", sent_publish("t", 0), "Protocol error: Invalid topic alias: 0 (maximum: 4)", ""},
        {"alias above the maximum", sent_publish("t", 5), "Protocol error: Invalid topic alias: 5 (maximum: 4)", ""},
    };
    session::TopicAliases aliases(4);  // shared by the rows, in order
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.packet;
        auto checked = check_server_publish(p, aliases);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(checked) << checked.error().to_string();
            EXPECT_EQ(p.topic.view(), c.topic);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().to_string(), c.error);
        }
    }
}

// A refused PUBLISH is neither acknowledged nor delivered nor counted in flight.
TEST(IncomingRules, ARefusedPublishLeavesNoTrace) {
    SessionState session("c", {}, true);
    IncomingContext context;  // no aliases allowed
    codec::Packet packet = sent_publish("", 1);
    auto d = decide_incoming(session, context, packet);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), ErrorKind::ProtocolError);
    EXPECT_EQ(session.flow_control().in_flight(), 0u);
}

TEST(IncomingRules, OnlyOneConnackAndNoConnectFromTheServer) {
    SessionState session("c", {}, true);
    IncomingContext context;
    codec::Packet connack = codec::ConnackPacket{};
    codec::Packet connect = codec::ConnectPacket{};
    auto second = decide_incoming(session, context, connack);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Protocol error: Second CONNACK");
    auto from_server = decide_incoming(session, context, connect);
    ASSERT_FALSE(from_server);
    EXPECT_EQ(from_server.error().to_string(), "Protocol error: CONNECT from the server");
}

TEST(IncomingRules, TheDisconnectEachFailureEarns) {
    struct Case {
        MqttError error;
        std::optional<ReasonCode> v5;  // none: no DISCONNECT
    };
    const Case cases[] = {
        {MqttError::protocol("Second CONNACK"), ReasonCode::ProtocolError},
        {MqttError(ErrorKind::InvalidTopicName, "a/#"), ReasonCode::ProtocolError},
        {MqttError::malformed("Invalid UTF-8"), ReasonCode::MalformedPacket},
        {MqttError::packet_too_large(2000, 1024), ReasonCode::PacketTooLarge},
        {MqttError(ErrorKind::ReceiveMaximumExceeded), ReasonCode::ReceiveMaximumExceeded},
        {MqttError::connection("Server disconnected"), std::nullopt},  // the server ended it
        {MqttError::io("reset", IoCause::Reset), std::nullopt},
        {MqttError(ErrorKind::Timeout), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.to_string());
        auto v5 = disconnect_reason_for(c.error, codec::ProtocolVersion::V5);
        ASSERT_EQ(v5.has_value(), c.v5.has_value());
        if (v5) {
            EXPECT_EQ(v5->reason_code, *c.v5);
        }
        EXPECT_FALSE(disconnect_reason_for(c.error, codec::ProtocolVersion::V311));  // simply closed
    }
}

TEST(IncomingRules, PayloadsAreDecodedByTheCodecOfTheirContentType) {
    auto registry = std::make_shared<payload::CodecRegistry>();
    registry->register_codec("application/x-reverse", std::make_shared<testing::ReverseCodec>());
    struct Case {
        const char* name;
        std::optional<std::string> content_type;
        const char* payload;
        const char* delivered;  // nullptr: the decoding fails
    };
    const Case cases[] = {
        {"registered content type", "application/x-reverse", "ydob", "body"},
        {"no content type", std::nullopt, "ydob", "ydob"},
        {"no codec for it", "text/plain", "ydob", "ydob"},
        {"case matters", "Application/X-Reverse", "ydob", "ydob"},
        {"the codec fails", "application/x-reverse", "bad", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionState session("c", {}, true);
        IncomingContext context(0, registry);
        auto p = sent_publish("t");
        p.payload = codec::SharedBytes::copy_of(std::string_view(c.payload));
        if (c.content_type) (void)p.properties.add_string(codec::PropertyId::ContentType, *c.content_type);
        codec::Packet packet = p;
        auto d = decide_incoming(session, context, packet);
        if (!c.delivered) {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().to_string(), "Protocol error: undecodable");
            EXPECT_EQ(session.flow_control().in_flight(), 0u);  // nothing acknowledged
            continue;
        }
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->deliver);
        const auto& out = std::get<codec::PublishPacket>(packet);
        EXPECT_EQ(out.payload.view(), c.delivered);
        EXPECT_EQ(out.properties.string(codec::PropertyId::ContentType).has_value(), c.content_type.has_value());
    }
    // Without a registry nothing is decoded.
    SessionState session("c", {}, true);
    IncomingContext plain;
    auto p = sent_publish("t");
    p.payload = codec::SharedBytes::copy_of(std::string_view("ydob"));
    (void)p.properties.add_string(codec::PropertyId::ContentType, "application/x-reverse");
    codec::Packet packet = p;
    ASSERT_TRUE(decide_incoming(session, plain, packet));
    EXPECT_EQ(std::get<codec::PublishPacket>(packet).payload.view(), "ydob");
}

}  // namespace
}  // namespace quenlo::client::direct
