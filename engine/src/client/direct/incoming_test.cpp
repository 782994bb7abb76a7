// The rules for what the server sends, without sockets: the checks on its
// PUBLISH, the window of its QoS 2 messages held to our Receive Maximum, the
// packets only a client or the handshake may carry, payload decoding by
// Content Type, and the DISCONNECT each failure earns.
#include "client/direct/incoming.hpp"

#include <gtest/gtest.h>

#include "client/testing/reverse_codec.hpp"

namespace quenlo::client::direct {
namespace {

using codec::QoS;
using codec::ReasonCode;

// Builds a PUBLISH that passes the checks as it stands: QoS 1, identifier 5, payload "body"; tests
// then change the one field they are about. The alias is optional rather than 0 by default,
// because alias 0 is itself a case: `sent_publish("t", 0)` really carries the property and has to
// be refused.
codec::PublishPacket sent_publish(std::string topic, std::optional<std::uint32_t> alias = std::nullopt) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    p.qos = QoS::AtLeastOnce;
    p.packet_id = 5;
    p.payload = codec::SharedBytes::copy_of(std::string_view("body"));
    if (alias) (void)p.properties.add_integer(codec::PropertyId::TopicAlias, *alias);
    return p;
}

std::uint16_t id_of(const codec::Packet& packet) {
    // Works for any packet type without naming them. An optional identifier, as in PUBLISH, gives
    // its value or 0; a plain one is returned as it is; a packet without one gives 0. The braces
    // in the second test refuse narrowing, so an identifier type wider than 16 bits would fall
    // through to 0 instead of being cut.
    return std::visit(
        [](const auto& p) -> std::uint16_t {
            if constexpr (requires { p.packet_id.value_or(0); }) return p.packet_id.value_or(0);
            else if constexpr (requires { std::uint16_t{p.packet_id}; }) return p.packet_id;
            else return 0;
        },
        packet);
}

// Both steps, as the client's handler takes them.
Result<IncomingDecision> decide(session::InboundQos2Window& received, IncomingContext& context, codec::Packet& packet) {
    // The preparation works on the packet itself and may fail, so it comes before the step that
    // touches the window. A packet refused here returns without `received` having been passed to
    // anything, which is why its identifier cannot be held.
    if (auto prepared = prepare_incoming(context, packet); !prepared) return fail(prepared.error());
    return decide_incoming(received, packet);
}

// The rows form one sequence over a single alias table. "up/x" is bound to alias 2, the next row
// sends alias 2 with an empty topic and gets "up/x" back, and the row after that binds 2 to
// "up/y". Moving or removing one of them changes what later rows find in the table.
TEST(IncomingRules, ServerPublishIsCheckedAsAClientsIs) {
    struct Case {
        const char* name;
        codec::PublishPacket packet;
        const char* error;  // "": accepted
        const char* topic;  // as delivered
    };
    // The topic "a" is valid, so the error this row expects can come only from the Response Topic.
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
    // With a maximum of 4 the usable aliases are 1 to 4. Aliases 0 and 5 therefore fail the range
    // check, while 3 is in range but was not bound by an earlier row and gets the "not found"
    // error.
    session::TopicAliases aliases(4);  // shared by the rows, in order
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the check writes to the packet and the rows are const.
        auto p = c.packet;
        auto checked = check_server_publish(p, aliases);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(checked) << checked.error().to_string();
            // Reads the packet after the check, not the row. For the row with only an alias the
            // topic went in empty and must come out as "up/x", so the resolved name has to be
            // stored in the packet.
            EXPECT_EQ(p.topic.view(), c.topic);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().to_string(), c.error);
        }
    }
}

// A refused PUBLISH is neither acknowledged nor delivered nor held.
TEST(IncomingRules, ARefusedPublishLeavesNoTrace) {
    session::InboundQos2Window received;
    IncomingContext context;  // no aliases allowed
    auto publish = sent_publish("", 1);
    // QoS 2 makes the size check at the end meaningful: a QoS 1 PUBLISH takes no place in the
    // window, so it would leave the size at 0 even when accepted.
    publish.qos = QoS::ExactlyOnce;
    codec::Packet packet = publish;
    auto d = decide(received, context, packet);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), ErrorKind::ProtocolError);
    EXPECT_EQ(received.size(), 0u);
}

// One window in order: QoS 2 identifiers are held from PUBLISH to PUBREL, a
// retransmission is answered but not delivered again, and a QoS 1/2 PUBLISH
// that would pass the Receive Maximum is refused without a trace.
TEST(IncomingRules, TheReceivedWindowHoldsTheServerToOurReceiveMaximum) {
    // `held` is compared for refused rows as well, so a row with an error also states that the
    // window kept its size.
    struct Case {
        const char* name;
        codec::Packet packet;
        const char* error;  // "": decided
        std::optional<codec::PacketType> reply;
        bool deliver;
        std::size_t held;  // afterwards
    };
    // At QoS 0 the identifier is removed, since MQTT gives such a PUBLISH none; the id argument is
    // then ignored.
    auto qos = [](QoS q, std::uint16_t id, bool dup = false) -> codec::Packet {
        auto p = sent_publish("t");
        p.qos = q;
        p.packet_id = id;
        if (q == QoS::AtMostOnce) p.packet_id.reset();
        p.dup = dup;
        return p;
    };
    using T = codec::PacketType;
    const char* exceeded = "Receive maximum exceeded";
    // The rows depend on each other, with a limit of 3. Identifiers 1, 2 and 3 fill the window, 4
    // and the QoS 1 message are refused, PUBREL 1 brings it down to 2, and 4 then takes the free
    // place. In the last row identifier 1 returns to a full window: were it still held, it would
    // be answered with PUBREC as a retransmission, so the refusal shows that its PUBREL released
    // it.
    const Case cases[] = {
        {"new QoS 2", qos(QoS::ExactlyOnce, 1), "", T::Pubrec, true, 1},
        {"another", qos(QoS::ExactlyOnce, 2), "", T::Pubrec, true, 2},
        {"retransmission", qos(QoS::ExactlyOnce, 2, true), "", T::Pubrec, false, 2},
        {"the third fills the window", qos(QoS::ExactlyOnce, 3), "", T::Pubrec, true, 3},
        {"a fourth QoS 2", qos(QoS::ExactlyOnce, 4), exceeded, std::nullopt, false, 3},
        {"a QoS 1", qos(QoS::AtLeastOnce, 5), exceeded, std::nullopt, false, 3},
        {"retransmission while full", qos(QoS::ExactlyOnce, 3, true), "", T::Pubrec, false, 3},
        {"QoS 0 while full", qos(QoS::AtMostOnce, 0), "", std::nullopt, true, 3},
        {"PUBREL", codec::PubrelPacket{1}, "", T::Pubcomp, false, 2},
        {"PUBREL again", codec::PubrelPacket{1}, "", T::Pubcomp, false, 2},
        {"QoS 1 takes no place", qos(QoS::AtLeastOnce, 5), "", T::Puback, true, 2},
        {"the freed place", qos(QoS::ExactlyOnce, 4), "", T::Pubrec, true, 3},
        {"the same identifier after its PUBREL is new", qos(QoS::ExactlyOnce, 1), exceeded, std::nullopt, false, 3},
    };
    session::InboundQos2Window received(3);
    IncomingContext context;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codec::Packet packet = c.packet;
        auto d = decide(received, context, packet);
        // Stands before the split into refused and accepted rows so that it covers both.
        EXPECT_EQ(received.size(), c.held);
        if (!std::string_view(c.error).empty()) {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().kind(), ErrorKind::ReceiveMaximumExceeded);
            EXPECT_EQ(d.error().to_string(), c.error);
            // The kind of error must also lead to the matching DISCONNECT, so this ties the
            // window's refusal to what the server is told.
            EXPECT_EQ(disconnect_reason_for(d.error(), codec::ProtocolVersion::V5)->reason_code,
                      ReasonCode::ReceiveMaximumExceeded);
            continue;
        }
        ASSERT_TRUE(d) << d.error().to_string();
        EXPECT_EQ(d->deliver, c.deliver);
        // An ASSERT, because the lines below dereference the reply whenever the row expects one.
        ASSERT_EQ(d->reply.has_value(), c.reply.has_value());
        if (c.reply) {
            EXPECT_EQ(codec::packet_type(*d->reply), *c.reply);
            // An acknowledgement must name the identifier it answers, including the PUBCOMP for a
            // PUBREL whose identifier is no longer held.
            EXPECT_EQ(id_of(*d->reply), id_of(c.packet));
        }
    }
}

// Only one CONNACK is passed in, yet it counts as the second: no state is kept about the first,
// and any CONNACK that reaches these rules is refused.
TEST(IncomingRules, OnlyOneConnackAndNoConnectFromTheServer) {
    session::InboundQos2Window received;
    IncomingContext context;
    codec::Packet connack = codec::ConnackPacket{};
    codec::Packet connect = codec::ConnectPacket{};
    auto second = decide(received, context, connack);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Protocol error: Second CONNACK");
    auto from_server = decide(received, context, connect);
    ASSERT_FALSE(from_server);
    EXPECT_EQ(from_server.error().to_string(), "Protocol error: CONNECT from the server");
}

TEST(IncomingRules, TheDisconnectEachFailureEarns) {
    struct Case {
        MqttError error;
        std::optional<ReasonCode> v5;  // none: no DISCONNECT
    };
    // An invalid topic name is reported with the general ProtocolError code, like other breaches
    // by the server. Lost connections and time-outs earn nothing.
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
        // Must stop the test on a mismatch, as the expected code is dereferenced once `v5` is
        // known to hold a value.
        ASSERT_EQ(v5.has_value(), c.v5.has_value());
        if (v5) {
            EXPECT_EQ(v5->reason_code, *c.v5);
        }
        // A DISCONNECT in MQTT 3.1.1 has no reason code, so even the rows with a version 5 reason
        // must give none here.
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
    // The codec reverses the bytes, so "ydob" becomes "body" only where it was really applied. A
    // payload that arrives unchanged shows that no codec was chosen, and the row with capitals
    // shows that the lookup compares the Content Type exactly.
    const Case cases[] = {
        {"registered content type", "application/x-reverse", "ydob", "body"},
        {"no content type", std::nullopt, "ydob", "ydob"},
        {"no codec for it", "text/plain", "ydob", "ydob"},
        {"case matters", "Application/X-Reverse", "ydob", "ydob"},
        {"the codec fails", "application/x-reverse", "bad", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session::InboundQos2Window received;
        IncomingContext context(0, registry);
        auto p = sent_publish("t");
        p.payload = codec::SharedBytes::copy_of(std::string_view(c.payload));
        if (c.content_type) (void)p.properties.add_string(codec::PropertyId::ContentType, *c.content_type);
        codec::Packet packet = p;
        auto d = decide(received, context, packet);
        // Unlike a missing codec, which lets the payload through as it came, a codec that fails
        // refuses the whole message.
        if (!c.delivered) {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().to_string(), "Protocol error: undecodable");
            EXPECT_EQ(received.size(), 0u);  // nothing acknowledged
            continue;
        }
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->deliver);
        // Decoding replaces the payload inside the packet, so the result is read from there and
        // not from the decision.
        const auto& out = std::get<codec::PublishPacket>(packet);
        EXPECT_EQ(out.payload.view(), c.delivered);
        // The Content Type stays on the message after decoding, and none is added to a message
        // that came without one.
        EXPECT_EQ(out.properties.string(codec::PropertyId::ContentType).has_value(), c.content_type.has_value());
    }
    // Without a registry nothing is decoded.
    session::InboundQos2Window received;
    // The same type and payload as the first row, with a default context: "ydob" must arrive as
    // sent, so the property alone triggers no decoding.
    IncomingContext plain;
    auto p = sent_publish("t");
    p.payload = codec::SharedBytes::copy_of(std::string_view("ydob"));
    (void)p.properties.add_string(codec::PropertyId::ContentType, "application/x-reverse");
    codec::Packet packet = p;
    ASSERT_TRUE(decide(received, plain, packet));
    EXPECT_EQ(std::get<codec::PublishPacket>(packet).payload.view(), "ydob");
}

}  // namespace
}  // namespace quenlo::client::direct
