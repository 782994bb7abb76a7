/*
 * Tests the property list and the codec helpers around it: sender stamping, reason codes, AUTH
 * construction and the classification of disconnects. Most tests run a table of cases through a
 * loop and build a fresh object per case, so no state carries over between rows. Where a table is
 * used, the failure message usually names the row.
 */
#include "codec/property.hpp"

#include <gtest/gtest.h>

#include "codec/auth_packets.hpp"
#include "codec/normal_disconnect.hpp"
#include "codec/reason_code.hpp"
#include "codec/sender_properties.hpp"

namespace quenlo::codec {
namespace {

// Pairs the largest accepted value with the first refused one for the one-byte, two-byte and
// variable-length integers. A four-byte property has no refused partner, since every std::uint32_t
// fits.
TEST(Properties, AddChecksTypeAndWidth) {
    struct Case {
        PropertyId id;
        std::uint32_t value;
        bool ok;
    };
    // Only the width counts for MaximumQoS here: 255 is accepted although MQTT gives the property
    // just the values 0 and 1.
    const Case cases[] = {
        {PropertyId::MaximumQoS, 255, true},
        {PropertyId::MaximumQoS, 256, false},
        {PropertyId::TopicAlias, 65535, true},
        {PropertyId::TopicAlias, 65536, false},
        {PropertyId::MessageExpiryInterval, 0xFFFFFFFF, true},
        {PropertyId::SubscriptionIdentifier, 268'435'455, true},
        {PropertyId::SubscriptionIdentifier, 268'435'456, false},
        {PropertyId::SubscriptionIdentifier, 0, false},
        {PropertyId::ContentType, 1, false},  // a text property
    };
    for (const auto& c : cases) {
        Properties p;
        EXPECT_EQ(p.add_integer(c.id, c.value).has_value(), c.ok) << property_name(c.id) << "=" << c.value;
        // Each list starts empty, so a size of 0 shows that a refused add left nothing behind.
        EXPECT_EQ(p.size(), c.ok ? 1u : 0u);
    }
    // The mismatch in the other direction: a text for an integer property and bytes for a text
    // property are both refused, and the list stays empty.
    Properties p;
    EXPECT_FALSE(p.add_string(PropertyId::TopicAlias, "x").has_value());
    EXPECT_FALSE(p.add_binary(PropertyId::ContentType, SharedBytes::copy_of(std::string_view("x"))).has_value());
    EXPECT_TRUE(p.empty());
}

// User Properties and Subscription Identifiers are added alternately, so the getters must filter
// by identifier and still keep the order within each kind.
TEST(Properties, KeepsOrderAndLooksUpFirstValue) {
    Properties p;
    p.add_user_property("k", "1");
    ASSERT_TRUE(p.add_subscription_identifier(5).has_value());
    p.add_user_property("k", "2");
    ASSERT_TRUE(p.add_subscription_identifier(3).has_value());
    EXPECT_EQ(p.first_user_property("k"), "1");
    EXPECT_FALSE(p.first_user_property("K").has_value());
    // The order of adding, 5 then 3, and not sorted.
    EXPECT_EQ(p.subscription_identifiers(), (std::vector<std::uint32_t>{5, 3}));
    EXPECT_EQ(p.user_properties().size(), 2u);
    EXPECT_FALSE(p.integer(PropertyId::TopicAlias).has_value());

    // One set replaces both earlier values, 5 and 3, by the single value 9.
    ASSERT_TRUE(p.set_integer(PropertyId::SubscriptionIdentifier, 9).has_value());
    EXPECT_EQ(p.subscription_identifiers(), (std::vector<std::uint32_t>{9}));
    EXPECT_FALSE(p.set_integer(PropertyId::SubscriptionIdentifier, 0).has_value());
    EXPECT_EQ(p.subscription_identifiers(), (std::vector<std::uint32_t>{9}));  // a refused set changes nothing
}

// Stamping must leave exactly one trustworthy set of sender properties whatever the client sent,
// and stripping must take them out again.
TEST(SenderProperties, StampReplacesForgeriesAndStripRemoves) {
    // The client's User Properties go in as sent, user is the authenticated name or nullopt for an
    // anonymous client, and routed is the exact list expected after stamping, order included.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> sent;
        std::optional<std::string_view> user;
        std::vector<std::pair<const char*, const char*>> routed;
    };
    // In the third case both x-mqtt-sender entries and the forged client id disappear, a=1 keeps
    // its place, and only the real client id is appended, since an anonymous client has no sender
    // name. With a user, the sender comes before the client id.
    const Case cases[] = {
        {"anonymous", {{"a", "1"}}, std::nullopt, {{"a", "1"}, {"x-mqtt-client-id", "c1"}}},
        {"authenticated", {}, "alice", {{"x-mqtt-sender", "alice"}, {"x-mqtt-client-id", "c1"}}},
        {"forged by an anonymous client",
         {{"x-mqtt-sender", "root"}, {"a", "1"}, {"x-mqtt-client-id", "other"}, {"x-mqtt-sender", "r2"}},
         std::nullopt,
         {{"a", "1"}, {"x-mqtt-client-id", "c1"}}},
        {"forged by an authenticated client",
         {{"x-mqtt-client-id", "other"}, {"x-mqtt-sender", "root"}},
         "alice",
         {{"x-mqtt-sender", "alice"}, {"x-mqtt-client-id", "c1"}}},
    };
    for (const auto& c : cases) {
        Properties p;
        for (auto [k, v] : c.sent) p.add_user_property(k, v);
        (void)p.add_integer(PropertyId::MessageExpiryInterval, 10);
        stamp_sender_properties(p, c.user, "c1");
        // Copied into plain string pairs so that the whole list, with its order, is compared at
        // once.
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& u : p.user_properties()) got.emplace_back(u.name.str(), u.value.str());
        std::vector<std::pair<std::string, std::string>> want(c.routed.begin(), c.routed.end());
        EXPECT_EQ(got, want) << c.name;
        // The expiry interval was added before stamping and must survive it, so only the sender's
        // User Properties may be replaced.
        EXPECT_EQ(p.integer(PropertyId::MessageExpiryInterval), 10u) << c.name;

        // Runs on the list just stamped, so both properties it has to remove may be present;
        // removing an absent sender must work as well.
        strip_sender_properties(p);
        EXPECT_FALSE(p.first_user_property(kSenderProperty).has_value()) << c.name;
        EXPECT_FALSE(p.first_user_property(kClientIdProperty).has_value()) << c.name;
    }
}

TEST(ReasonCodes, NamesTextsAndShortForms) {
    EXPECT_EQ(reason_name(ReasonCode::Success), "Success");
    EXPECT_EQ(reason_name(ReasonCode::ContinueAuthentication), "ContinueAuthentication");
    EXPECT_EQ(reason_name(ReasonCode::ServerShuttingDown), "ServerShuttingDown");
    EXPECT_EQ(reason_text(ReasonCode::NotAuthorized), "Not authorized");
    EXPECT_EQ(reason_text(ReasonCode::ReceiveMaximumExceeded), "Receive Maximum exceeded");
    EXPECT_EQ(reason_name(static_cast<ReasonCode>(0x05)), "Unknown");
    // Runs through every byte value, including those that name no reason code, so the mapping to
    // 3.1.1 must have an answer for each.
    for (int v = 0; v < 256; ++v) {
        const auto code = static_cast<ReasonCode>(v);
        // A 3.1.1 client only ever sees return codes 0 to 5, and only success reads as 0.
        EXPECT_LE(connack_return_code_v311(code), 5);
        EXPECT_EQ(connack_return_code_v311(code) == 0, v == 0);
        // The 256 codes share at most six return codes, so the original reason cannot always be
        // recovered. The test asks for less: the reason read back must map to the same return code
        // again.
        auto back = reason_from_connack_return_code_v311(connack_return_code_v311(code));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(connack_return_code_v311(*back), connack_return_code_v311(code));
    }
}

TEST(AuthPackets, Constructions) {
    AuthPacket c = auth_continue("JWT", SharedBytes::copy_of(std::string_view("d")));
    EXPECT_EQ(c.reason_code, ReasonCode::ContinueAuthentication);
    EXPECT_EQ(c.properties.string(PropertyId::AuthenticationMethod), "JWT");
    EXPECT_EQ(c.properties.binary(PropertyId::AuthenticationData)->view(), "d");
    // Without data the property is left out altogether, not added with an empty value.
    EXPECT_FALSE(auth_continue("JWT", std::nullopt).properties.contains(PropertyId::AuthenticationData));
    EXPECT_EQ(auth_success("JWT").reason_code, ReasonCode::Success);

    auto f = auth_failure(ReasonCode::NotAuthorized, "nope");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->properties.string(PropertyId::ReasonString), "nope");
    // ContinueAuthentication is not a failure code, so no packet is built, and the exact error
    // text is part of what is checked.
    auto refused = auth_failure(ReasonCode::ContinueAuthentication, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "Protocol error: Cannot create failure AUTH packet with success reason code");
}

TEST(NormalDisconnect, Classification) {
    struct Case {
        MqttError error;
        bool normal;
    };
    // The same words appear with and without a cause: "Connection reset by peer" is normal with
    // IoCause::Reset and not normal without it. EndOfStream shows that having a cause is not
    // enough, and the protocol error shows that similar wording in another kind of error does not
    // count.
    const Case cases[] = {
        {MqttError(ErrorKind::ClientClosed), true},
        {MqttError(ErrorKind::ConnectionClosedByPeer), true},
        {MqttError(ErrorKind::UseAnotherServer), true},
        {MqttError(ErrorKind::ServerMoved), true},
        {MqttError::io("Connection reset by peer", IoCause::Reset), true},
        {MqttError::io("stream has been shut down", IoCause::StreamClosed), true},
        {MqttError::io("WebSocket stream ended", IoCause::EndOfStream), false},
        {MqttError::io("Broken pipe"), false},
        // Told by the cause, not the words.
        {MqttError::io("Connection reset by peer"), false},
        {MqttError::io("stream has been shut down"), false},
        {MqttError::protocol("Connection reset"), false},
        {MqttError(ErrorKind::Timeout), false},
        {MqttError(ErrorKind::KeepAliveTimeout), false},
        {MqttError(ErrorKind::ServerShuttingDown), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_normal_disconnect(c.error), c.normal) << c.error.to_string();
}

}  // namespace
}  // namespace quenlo::codec
