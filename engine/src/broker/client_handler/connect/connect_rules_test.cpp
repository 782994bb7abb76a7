/*
 * Feeds hand-built packets, configurations and transport facts straight into the CONNECT rules, so
 * no socket, authentication provider or session takes part. The larger tests are tables: a row
 * alters the inputs, the loop calls the rule on fresh objects and compares the outcome with the
 * row. Refusals are followed further into refusal_connack and, for the 3.1.1 form, down to the
 * encoded bytes. Generated identifiers come from a process-wide counter, so their test compares
 * two results with each other and expects no fixed number.
 */
#include "broker/client_handler/connect/connect_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "broker/config/broker_config.hpp"
#include "codec/encode.hpp"

namespace quenlo::broker::client_handler::connect {
namespace {

using codec::ReasonCode;

// One row of the refusal table. setup edits a baseline that would be accepted; an empty refused
// means the CONNECT must still pass, and error is then not compared.
struct RefusalCase {
    std::string name;
    // Takes all three inputs by mutable reference, because a refusal can stem from the packet, the
    // configuration or the transport.
    std::function<void(codec::ConnectPacket&, config::BrokerConfig&, ConnectTransportFacts&)> setup;
    std::optional<ReasonCode> refused;  // none: accepted
    std::string error;                  // display text of the connection's end
};

// Runs check_connect on each row and checks both what the client is told (reason) and what the
// connection ends with (error), which are separate fields of a refusal.
TEST(ConnectRulesTest, RefusalTableBeforeAuthentication) {
    // Static for two reasons: the captureless lambdas below may name these lists, and
    // certificate_names is a span that owns nothing, so the strings must outlive the check.
    static const std::vector<std::string> dev1_names{"dev1", "dev1.plant.example"};
    static const std::vector<std::string> dev2_names{"dev2"};
    // Limits are tested from both sides: levels 3 and 6 around the accepted 4 and 5, and
    // identifiers of 128 and 129 bytes around the longest accepted length.
    const std::vector<RefusalCase> cases = {
        {"plain 5.0 client", [](auto&, auto&, auto&) {}, std::nullopt, ""},
        {"plain 3.1.1 client", [](auto& c, auto&, auto&) { c.protocol_level = 4; }, std::nullopt, ""},
        {"protocol level 3", [](auto& c, auto&, auto&) { c.protocol_level = 3; },
         ReasonCode::UnsupportedProtocolVersion, "Unsupported protocol version"},
        {"protocol level 6", [](auto& c, auto&, auto&) { c.protocol_level = 6; },
         ReasonCode::UnsupportedProtocolVersion, "Unsupported protocol version"},
        {"identifier of 128 bytes", [](auto& c, auto&, auto&) { c.client_id = std::string(128, 'a'); },
         std::nullopt, ""},
        {"identifier of 129 bytes", [](auto& c, auto&, auto&) { c.client_id = std::string(129, 'a'); },
         ReasonCode::ClientIdentifierNotValid, "Invalid client ID: " + std::string(129, 'a')},
        {"identifier with a slash", [](auto& c, auto&, auto&) { c.client_id = "a/b"; },
         ReasonCode::ClientIdentifierNotValid, "Invalid client ID: a/b"},
        {"identifier with a backslash", [](auto& c, auto&, auto&) { c.client_id = "a\\b"; },
         ReasonCode::ClientIdentifierNotValid, "Invalid client ID: a\\b"},
        {"cert: identifier over plain TCP", [](auto& c, auto&, auto&) { c.client_id = "cert:dev1"; },
         ReasonCode::NotAuthorized, "Authentication failed"},
        {"cert: identifier over TLS with a verified certificate naming it",
         [](auto& c, auto&, auto& t) {
             // The part after "cert:" is looked up among the certificate's names: dev1 is in
             // {dev1, dev1.plant.example}, so the identifier is accepted whole, prefix included.
             c.client_id = "cert:dev1";
             t.verified_client_certificate = true;
             t.kind_name = "TLS";
             t.certificate_names = dev1_names;
         },
         std::nullopt, ""},
        {"cert: identifier naming another device's certificate",
         [](auto& c, auto&, auto& t) {
             // Differs from the accepted row only in the names: dev1 is not in {dev2}. A verified
             // certificate alone does not entitle a client to a "cert:" identifier.
             c.client_id = "cert:dev1";
             t.verified_client_certificate = true;
             t.kind_name = "TLS";
             t.certificate_names = dev2_names;
         },
         ReasonCode::NotAuthorized, "Authentication failed"},
        {"redirect with backends",
         [](auto&, auto& cfg, auto&) { cfg.load_balancer = config::LoadBalancerConfig{{"b1:1883", "b2:1883"}}; },
         ReasonCode::UseAnotherServer, "Use another server"},
        {"load balancer without backends",
         [](auto&, auto& cfg, auto&) { cfg.load_balancer = config::LoadBalancerConfig{}; }, std::nullopt, ""},
        {"version is checked before the identifier",
         [](auto& c, auto&, auto&) {
             // Either setting alone is refused, level 3 as an unsupported version and "a/b" as an
             // invalid identifier, so the reason returned shows which check ran first.
             c.protocol_level = 3;
             c.client_id = "a/b";
         },
         ReasonCode::UnsupportedProtocolVersion, "Unsupported protocol version"},
    };
    for (const auto& tc : cases) {
        codec::ConnectPacket connect;
        // Must not be empty: an empty identifier would be replaced by a generated one, and the
        // comparison for accepted rows would fail.
        connect.client_id = "client-1";
        // Built anew in each round, so the backends set by the redirect row do not redirect the
        // rows after it.
        config::BrokerConfig cfg;
        // No verified certificate by default, which is what gets the "cert:" row over plain TCP
        // refused without touching the transport.
        ConnectTransportFacts transport{false, "TCP", "127.0.0.1:5000"};
        tc.setup(connect, cfg, transport);
        auto result = check_connect(connect, cfg, transport);
        if (!tc.refused) {
            // An ASSERT, as std::get on the next line would throw if the variant held a refusal.
            // It also ends the whole test, leaving later rows unrun.
            ASSERT_TRUE(std::holds_alternative<ConnectIdentity>(result)) << tc.name;
            EXPECT_EQ(std::get<ConnectIdentity>(result).client_id, connect.client_id) << tc.name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ConnectRefusal>(result)) << tc.name;
        const auto& r = std::get<ConnectRefusal>(result);
        EXPECT_EQ(r.reason, *tc.refused) << tc.name;
        EXPECT_EQ(r.error.to_string(), tc.error) << tc.name;
    }
}

// The same identifier must be sent to the same backend on every attempt. Which of the three it is
// stays open; the test only asks that two calls agree and that the choice reaches the CONNACK.
TEST(ConnectRulesTest, RedirectIsStablePerIdentifierAndCarriesServerReference) {
    config::BrokerConfig cfg;
    cfg.load_balancer = config::LoadBalancerConfig{{"b1:1883", "b2:1883", "b3:1883"}};
    codec::ConnectPacket connect;
    connect.client_id = "sensor-42";
    const ConnectTransportFacts tcp{false, "TCP", ""};
    auto first = std::get<ConnectRefusal>(check_connect(connect, cfg, tcp));
    auto again = std::get<ConnectRefusal>(check_connect(connect, cfg, tcp));
    // Needed before the comparison: two missing references would compare equal, and the
    // dereference further down requires a value.
    ASSERT_TRUE(first.server_reference);
    EXPECT_EQ(first.server_reference, again.server_reference);
    auto ack = refusal_connack(first, true);
    EXPECT_EQ(ack.properties.string(codec::PropertyId::ServerReference), *first.server_reference);
}

// Both request flags are set to the opposite of their defaults (1 and 0), so reading them cannot
// be confused with falling back. The second packet, without properties, covers the defaults.
TEST(ConnectRulesTest, EmptyIdentifierGetsConsecutiveGeneratedNamesAndRequestFlagsAreRead) {
    codec::ConnectPacket connect;
    ASSERT_TRUE(connect.properties.add_integer(codec::PropertyId::RequestProblemInformation, 0));
    ASSERT_TRUE(connect.properties.add_integer(codec::PropertyId::RequestResponseInformation, 1));
    config::BrokerConfig cfg;
    // connect.client_id was left empty, so each call draws a new name from the counter.
    auto a = std::get<ConnectIdentity>(check_connect(connect, cfg, {}));
    auto b = std::get<ConnectIdentity>(check_connect(connect, cfg, {}));
    ASSERT_TRUE(a.assigned_client_id && b.assigned_client_id);
    EXPECT_EQ(a.client_id, *a.assigned_client_id);
    ASSERT_TRUE(a.client_id.starts_with("auto-"));
    // substr(5) skips "auto-" and leaves the number: after "auto-7" the next name must be
    // "auto-8".
    EXPECT_EQ(std::stoul(b.client_id.substr(5)), std::stoul(a.client_id.substr(5)) + 1);
    EXPECT_FALSE(a.request_problem_information);
    EXPECT_TRUE(a.request_response_information);

    codec::ConnectPacket plain;
    plain.client_id = "x";
    auto c = std::get<ConnectIdentity>(check_connect(plain, cfg, {}));
    EXPECT_FALSE(c.assigned_client_id);
    EXPECT_TRUE(c.request_problem_information);
    EXPECT_FALSE(c.request_response_information);
}

// A will QoS equal to the limit passes and one above it is refused: QoS 1 under maximum 1 is fine,
// QoS 2 under maximum 1 is not.
TEST(ConnectRulesTest, WillLimits) {
    struct Case {
        codec::QoS will_qos;
        bool will_retain;
        std::uint8_t maximum_qos;
        bool retain_available;
        std::optional<ReasonCode> refused;
    };
    const std::vector<Case> cases = {
        {codec::QoS::ExactlyOnce, false, 2, true, std::nullopt},
        {codec::QoS::ExactlyOnce, false, 1, true, ReasonCode::QoSNotSupported},
        {codec::QoS::AtLeastOnce, false, 1, true, std::nullopt},
        {codec::QoS::AtMostOnce, true, 2, false, ReasonCode::RetainNotSupported},
        {codec::QoS::ExactlyOnce, true, 0, false, ReasonCode::QoSNotSupported},  // QoS checked first
    };
    for (const auto& c : cases) {
        codec::ConnectPacket connect;
        // Only the QoS and the retain flag vary here; the topic's validity belongs to
        // check_will_topic, which this test does not call.
        connect.will = codec::WillMessage{"w", {}, c.will_qos, c.will_retain, {}};
        config::BrokerConfig cfg;
        cfg.maximum_qos = c.maximum_qos;
        cfg.retain_available = c.retain_available;
        auto r = check_will_limits(connect, cfg, "c");
        // Once both sides agree on whether there is a refusal, c.refused can be dereferenced
        // whenever r holds one.
        ASSERT_EQ(r.has_value(), c.refused.has_value());
        if (r) {
            EXPECT_EQ(r->reason, *c.refused);
        }
    }
    // Without a will there is nothing to limit, so even a maximum QoS of 0 lets the CONNECT
    // through.
    codec::ConnectPacket no_will;
    config::BrokerConfig strict;
    strict.maximum_qos = 0;
    EXPECT_FALSE(check_will_limits(no_will, strict, "c"));
}

// Covers both ways of recognising a bridge and their precedence: the row with both the mark and
// this broker's bridge identifier must come out as Declared, not ByClientId. Identifiers are
// compared case-sensitively.
TEST(ConnectRulesTest, AnotherBrokersBridgeIsKnownByItsMarkOrByOurBridgesIdentifier) {
    config::BrokerConfig config;
    config::BridgeConfig own;
    own.client_id = "vantrel_bridge";
    config.bridges = {own};
    struct Case {
        const char* name;
        const char* client_id;
        std::vector<std::pair<const char*, const char*>> user_properties;
        bool marked;
        BridgePeer peer;
    };
    const Case cases[] = {
        {"plain client", "sensor-1", {}, false, BridgePeer::None},
        {"MQTT 5 bridge naming itself", "edge-1", {{"bridge", "to-core"}}, false, BridgePeer::Declared},
        {"other user properties only", "edge-2", {{"site", "north"}}, false, BridgePeer::None},
        {"3.1.1 bridge with its mark", "c_bridge", {}, true, BridgePeer::Declared},
        {"3.1.1 bridge with its mark and this broker's bridge identifier", "vantrel_bridge", {}, true,
         BridgePeer::Declared},
        {"3.1.1 bridge with this broker's bridge identifier", "vantrel_bridge", {}, false, BridgePeer::ByClientId},
        {"identifier differing in case", "Vantrel_Bridge", {}, false, BridgePeer::None},
    };
    for (const auto& c : cases) {
        codec::ConnectPacket connect;
        // The mark belongs to the older protocol, so marked rows use level 4; at level 5 a bridge
        // declares itself through the user property.
        connect.protocol_level = c.marked ? 4 : 5;
        connect.bridge_mark = c.marked;
        connect.client_id = c.client_id;
        for (auto [k, v] : c.user_properties) connect.properties.add_user_property(codec::SharedString(k), codec::SharedString(v));
        EXPECT_EQ(bridge_peer(connect, c.client_id, config), c.peer) << c.name;
    }
}

// The refusal is built the same way for every client; the form chosen by connack_form decides what
// reaches the wire.
TEST(ConnectRulesTest, RefusalConnackFormFollowsTheClientsProtocol) {
    ConnectRefusal r{ReasonCode::NotAuthorized, "Authentication failed", std::nullopt,
                     MqttError(ErrorKind::AuthenticationFailed)};
    std::vector<std::uint8_t> v311;
    // Packet type 0x20, remaining length 2, session present 0, then NotAuthorized as return code
    // 5. The reason string was asked for, yet the 3.1.1 form has no room for properties.
    ASSERT_TRUE(codec::encode(refusal_connack(r, true), connack_form(4), v311));
    EXPECT_EQ(v311, (std::vector<std::uint8_t>{0x20, 0x02, 0x00, 0x05})) << "3.1.1 return code 5";
    std::vector<std::uint8_t> v31;
    ASSERT_TRUE(codec::encode(refusal_connack(r, true), connack_form(3), v31));
    EXPECT_EQ(v31.size(), 4u) << "older clients read the 3.1.1 form too";

    auto with_text = refusal_connack(r, true);
    EXPECT_EQ(with_text.properties.string(codec::PropertyId::ReasonString), "Authentication failed");
    EXPECT_FALSE(refusal_connack(r, false).properties.contains(codec::PropertyId::ReasonString));
    EXPECT_EQ(connack_form(5), codec::ProtocolVersion::V5);
}

// Sets the optional values so that their properties appear, and picks two beyond what the protocol
// can carry to show the clamping.
TEST(ConnectRulesTest, ConnackPropertiesInOrder) {
    using codec::PropertyId;
    config::BrokerConfig cfg;
    cfg.maximum_qos = 1;
    cfg.server_receive_maximum = 50;
    // More than a 16-bit Server Keep Alive can hold, so 70000 must become 65535.
    cfg.server_keep_alive = config::Duration::from_secs(70000);
    cfg.response_information = "resp/";
    // 2^40 must be cut to 268435455 (2^28 - 1), the largest value of MQTT's variable byte integer.
    cfg.max_packet_size = 1ull << 40;
    auto out = connack_properties(cfg, std::string("auto-7"), true, "auto-7");
    std::vector<PropertyId> order;
    for (const auto& p : out.properties) order.push_back(p.id);
    EXPECT_EQ(order, (std::vector<PropertyId>{
                         PropertyId::AssignedClientIdentifier, PropertyId::TopicAliasMaximum,
                         PropertyId::RetainAvailable, PropertyId::MaximumPacketSize,
                         PropertyId::WildcardSubscriptionAvailable, PropertyId::SubscriptionIdentifierAvailable,
                         PropertyId::SharedSubscriptionAvailable, PropertyId::MaximumQoS, PropertyId::ReceiveMaximum,
                         PropertyId::ServerKeepAlive, PropertyId::ResponseInformation}));
    EXPECT_EQ(out.properties.integer(PropertyId::MaximumPacketSize), 268435455u);
    EXPECT_EQ(out.properties.integer(PropertyId::ServerKeepAlive), 65535u);
    // The handler adopts this field as its own keep alive, so it must equal the announced
    // property; otherwise broker and client would count different intervals.
    EXPECT_EQ(out.server_keep_alive, 65535);

    config::BrokerConfig defaults;
    auto plain = connack_properties(defaults, std::nullopt, true, "c");
    EXPECT_FALSE(plain.properties.contains(PropertyId::MaximumQoS)) << "QoS 2 is not announced";
    EXPECT_FALSE(plain.properties.contains(PropertyId::AssignedClientIdentifier));
    EXPECT_FALSE(plain.properties.contains(PropertyId::ServerKeepAlive));
    EXPECT_FALSE(plain.server_keep_alive);
    // The text is configured, so its absence below can only come from the false request flag.
    cfg.response_information = "resp/";
    EXPECT_FALSE(connack_properties(cfg, std::nullopt, false, "c").properties.contains(PropertyId::ResponseInformation))
        << "only for clients that asked";
}

}  // namespace
}  // namespace quenlo::broker::client_handler::connect
