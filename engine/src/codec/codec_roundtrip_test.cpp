// Every packet kind in both protocol forms against bytes worked out by hand
// from the MQTT standard: encoding must give exactly these bytes, and
// decoding them must give back the packet.
#include <gtest/gtest.h>

#include "codec/auth_packets.hpp"
#include "codec/compact.hpp"
#include "codec/decode.hpp"
#include "codec/encode.hpp"
#include "codec/packet_fmt.hpp"
#include "codec/test_hex.hpp"

namespace quenlo::codec {
namespace {

using testing::canonical_hex;
using testing::hex_shared;
using testing::to_hex;

using ProtocolVersion::V311;
using ProtocolVersion::V5;

// Builds a property list in the order given, which is also the order on the wire. A refused value
// is reported here rather than later as a puzzling difference in bytes.
Properties props(std::initializer_list<std::pair<PropertyId, std::uint32_t>> ints) {
    Properties p;
    for (auto [id, v] : ints) EXPECT_TRUE(p.add_integer(id, v).has_value());
    return p;
}

// The smallest 3.1.1 CONNECT the table uses. clean_start keeps its default, which is on: the
// expected flags byte is 02. The keep alive of 60 gives 00 3C.
ConnectPacket connect_v311_minimal() {
    ConnectPacket c;
    c.protocol_level = 4;
    c.client_id = "c";
    c.keep_alive = 60;
    return c;
}

// Sets will, user name and password, so the flags byte can be checked bit by bit: user name 80,
// password 40, will retain 20, will QoS 1 as 08 and will 04 add up to EC, with clean start 02 left
// off. The fields then follow as client identifier, will topic, will payload, user name and
// password.
ConnectPacket connect_v311_full() {
    ConnectPacket c;
    c.protocol_level = 4;
    c.clean_start = false;
    c.keep_alive = 10;
    c.client_id = "c";
    c.will = WillMessage{"w", SharedBytes::copy_of(std::string_view("x")), QoS::AtLeastOnce, true, {}};
    c.username = "u";
    c.password = SharedBytes::copy_of(std::string_view("p"));
    return c;
}

// The mark is no field of its own on the wire: in 3.1.1 it is the high bit of the level byte, so
// 04 becomes 84.
ConnectPacket connect_v311_bridge() {
    ConnectPacket c = connect_v311_minimal();
    c.bridge_mark = true;
    return c;
}

// Carries two separate property lists, the CONNECT's own before the client identifier and the
// will's after it. The first has length 0F: 5 bytes for the expiry, 3 for the receive maximum and
// 7 for the user property. The will's has length 09, 5 for the delay and 4 for the content type.
ConnectPacket connect_v5() {
    ConnectPacket c;
    c.protocol_level = 5;
    c.client_id = "c";
    c.properties = props({{PropertyId::SessionExpiryInterval, 3600}, {PropertyId::ReceiveMaximum, 20}});
    c.properties.add_user_property("k", "v");
    WillMessage w;
    w.topic = "w";
    w.payload = SharedBytes::copy_of(std::string_view("x"));
    w.properties.will_delay_interval = 5;
    w.properties.content_type = "t";
    c.will = w;
    return c;
}

ConnackPacket connack_v5() {
    ConnackPacket c;
    (void)c.properties.add_string(PropertyId::AssignedClientIdentifier, "auto-0");
    (void)c.properties.add_integer(PropertyId::TopicAliasMaximum, 10);
    (void)c.properties.add_integer(PropertyId::RetainAvailable, 1);
    (void)c.properties.add_integer(PropertyId::MaximumPacketSize, 1048576);
    return c;
}

// Sets the fields as given and checks nothing, so a test can also build a PUBLISH that must be
// refused, such as QoS 1 without an identifier, or one with parts that QoS 0 does not carry.
PublishPacket publish(std::string_view topic, std::string_view payload, QoS qos, std::optional<std::uint16_t> id,
                      bool retain = false, bool dup = false) {
    PublishPacket p;
    p.topic = topic;
    p.payload = SharedBytes::copy_of(payload);
    p.qos = qos;
    p.packet_id = id;
    p.retain = retain;
    p.dup = dup;
    return p;
}

// Has a repeated property and a two-byte variable integer. Subscription identifier 200 is 1 * 128
// + 72, written as C8 01, the low seven bits first with the continuation bit set. The properties
// take 3 + 7 + 2 + 3 = 15 bytes, the 0F in the expected bytes.
PublishPacket publish_v5_with_properties() {
    PublishPacket p = publish("a/b", "hi", QoS::ExactlyOnce, 1);
    (void)p.properties.add_integer(PropertyId::TopicAlias, 3);
    p.properties.add_user_property("a", "b");
    (void)p.properties.add_subscription_identifier(1);
    (void)p.properties.add_subscription_identifier(200);
    return p;
}

// Works on a copy of the packet and returns it, so it can wrap a temporary inside the tables. T
// needs reason_code and properties members, as the acknowledgement packets have.
template <typename T>
T with_reason(T t, ReasonCode c, std::optional<std::string_view> reason_string = std::nullopt) {
    t.reason_code = c;
    if (reason_string) (void)t.properties.add_string(PropertyId::ReasonString, *reason_string);
    return t;
}

SubscribePacket subscribe_v311() {
    SubscribePacket s;
    s.packet_id = 1;
    s.subscriptions = {{"a/+", {QoS::AtLeastOnce}}, {"#", {QoS::AtMostOnce}}};
    return s;
}

// Fills the whole options byte: QoS 2 gives 02, the two flags 04 and 08, and retain handling 2
// shifted by four bits 20, together 2E.
SubscribePacket subscribe_v5() {
    SubscribePacket s;
    s.packet_id = 2;
    (void)s.properties.add_subscription_identifier(7);
    s.subscriptions = {{"$share/g/a", {QoS::ExactlyOnce, true, true, 2}}};
    return s;
}

SubackPacket suback(std::vector<ReasonCode> codes, std::optional<std::string_view> reason_string = std::nullopt) {
    SubackPacket s;
    s.packet_id = 1;
    s.reason_codes = std::move(codes);
    if (reason_string) (void)s.properties.add_string(PropertyId::ReasonString, *reason_string);
    return s;
}

UnsubscribePacket unsubscribe() {
    UnsubscribePacket u;
    u.packet_id = 3;
    u.filters = {"a", "b/#"};
    return u;
}

// Under 3.1.1 the codes must be empty for a round trip, because that form drops them and decoding
// could not give them back.
UnsubackPacket unsuback(std::vector<ReasonCode> codes) {
    UnsubackPacket u;
    u.packet_id = 3;
    u.reason_codes = std::move(codes);
    return u;
}

struct RoundTrip {
    const char* name;
    ProtocolVersion version;
    // Both the input of encode and the value decoding must give back, so it may hold only what the
    // version can carry. A 3.1.1 PUBACK with a refusal would lose its reason and fail the
    // comparison; such packets belong to FormSpecificTranslations.
    Packet packet;
    const char* hex;
};

// The first byte holds the packet type and four flag bits: in 3A the 3 is PUBLISH and A is DUP 08
// plus QoS 1 as 02. The 5.0 acknowledgements come in three lengths. Success without properties
// ends after the identifier, another reason without properties adds one byte, as in 50 03 00 07
// 10, and properties add their length and content, as in the PUBACK ending in 87 05 1F 00 02 6E
// 6F.
const RoundTrip kRoundTrips[] = {
    {"connect_v311_minimal", V311, connect_v311_minimal(), "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 63"},
    {"connect_v311_will_user_password", V311, connect_v311_full(),
     "10 19 00 04 4D 51 54 54 04 EC 00 0A 00 01 63 00 01 77 00 01 78 00 01 75 00 01 70"},
    {"connect_v311_bridge_mark_sets_the_level_high_bit", V311, connect_v311_bridge(),
     "10 0D 00 04 4D 51 54 54 84 02 00 3C 00 01 63"},
    {"connect_v5_properties_and_will_properties", V5, connect_v5(),
     "10 2D 00 04 4D 51 54 54 05 06 00 00 0F 11 00 00 0E 10 21 00 14 26 00 01 6B 00 01 76 00 01 63"
     " 09 18 00 00 00 05 03 00 01 74 00 01 77 00 01 78"},
    {"connack_v311_refused_maps_to_return_code", V311,
     ConnackPacket{true, ReasonCode::NotAuthorized, {}}, "20 02 01 05"},
    {"connack_v311_accepted", V311, ConnackPacket{false, ReasonCode::Success, {}}, "20 02 00 00"},
    {"connack_v5_properties", V5, connack_v5(),
     "20 16 00 00 13 12 00 06 61 75 74 6F 2D 30 22 00 0A 25 01 27 00 10 00 00"},
    {"connack_v5_unsupported_version", V5, ConnackPacket{false, ReasonCode::UnsupportedProtocolVersion, {}},
     "20 03 00 84 00"},
    {"publish_v311_qos0_retain", V311, publish("a/b", "hi", QoS::AtMostOnce, std::nullopt, true),
     "31 07 00 03 61 2F 62 68 69"},
    {"publish_v311_qos1_dup", V311, publish("a/b", "hi", QoS::AtLeastOnce, 10, false, true),
     "3A 09 00 03 61 2F 62 00 0A 68 69"},
    {"publish_v5_qos0_empty_payload", V5, publish("a/b", "", QoS::AtMostOnce, std::nullopt),
     "30 06 00 03 61 2F 62 00"},
    {"publish_v5_qos2_alias_user_property_two_subscription_ids", V5, publish_v5_with_properties(),
     "34 19 00 03 61 2F 62 00 01 0F 23 00 03 26 00 01 61 00 01 62 0B 01 0B C8 01 68 69"},
    {"puback_v311", V311, PubackPacket{7}, "40 02 00 07"},
    {"puback_v5_success_short_form", V5, PubackPacket{7}, "40 02 00 07"},
    {"puback_v5_refused_with_reason_string", V5, with_reason(PubackPacket{7}, ReasonCode::NotAuthorized, "no"),
     "40 09 00 07 87 05 1F 00 02 6E 6F"},
    {"pubrec_v311", V311, PubrecPacket{7}, "50 02 00 07"},
    {"pubrec_v5_reason_without_properties", V5, with_reason(PubrecPacket{7}, ReasonCode::NoMatchingSubscribers),
     "50 03 00 07 10"},
    {"pubrel_v311", V311, PubrelPacket{7}, "62 02 00 07"},
    {"pubrel_v5_not_found", V5, with_reason(PubrelPacket{7}, ReasonCode::PacketIdentifierNotFound), "62 03 00 07 92"},
    {"pubcomp_v311", V311, PubcompPacket{7}, "70 02 00 07"},
    {"pubcomp_v5", V5, PubcompPacket{7}, "70 02 00 07"},
    {"subscribe_v311", V311, subscribe_v311(), "82 0C 00 01 00 03 61 2F 2B 01 00 01 23 00"},
    {"subscribe_v5_options_and_subscription_id", V5, subscribe_v5(),
     "82 12 00 02 02 0B 07 00 0A 24 73 68 61 72 65 2F 67 2F 61 2E"},
    {"suback_v311", V311, suback({ReasonCode::GrantedQoS1, ReasonCode::Success, ReasonCode::UnspecifiedError}),
     "90 05 00 01 01 00 80"},
    {"suback_v5_with_reason_string", V5,
     suback({ReasonCode::GrantedQoS2, ReasonCode::TopicFilterInvalid, ReasonCode::NotAuthorized}, "r"),
     "90 0A 00 01 04 1F 00 01 72 02 8F 87"},
    {"unsubscribe_v311", V311, unsubscribe(), "A2 0A 00 03 00 01 61 00 03 62 2F 23"},
    {"unsubscribe_v5", V5, unsubscribe(), "A2 0B 00 03 00 00 01 61 00 03 62 2F 23"},
    {"unsuback_v311_has_no_codes", V311, unsuback({}), "B0 02 00 03"},
    {"unsuback_v5", V5, unsuback({ReasonCode::Success, ReasonCode::NoSubscriptionExisted}), "B0 05 00 03 00 00 11"},
    {"pingreq_v311", V311, PingreqPacket{}, "C0 00"},
    {"pingreq_v5", V5, PingreqPacket{}, "C0 00"},
    {"pingresp_v311", V311, PingrespPacket{}, "D0 00"},
    {"pingresp_v5", V5, PingrespPacket{}, "D0 00"},
    {"disconnect_v311", V311, DisconnectPacket{}, "E0 00"},
    {"disconnect_v5_normal_short_form", V5, DisconnectPacket{}, "E0 00"},
    {"disconnect_v5_shutting_down_with_property", V5,
     DisconnectPacket{ReasonCode::ServerShuttingDown, props({{PropertyId::SessionExpiryInterval, 0}})},
     "E0 07 8B 05 11 00 00 00 00"},
    {"auth_v5_continue", V5, auth_continue("SCRAM", SharedBytes::copy_of(std::string_view("ab"))),
     "F0 0F 18 0D 15 00 05 53 43 52 41 4D 16 00 02 61 62"},
    {"auth_v5_success_short_form", V5, AuthPacket{}, "F0 00"},
};

// Test names, not bytes, in the parameter listings.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class CodecRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Encoding and decoding are each held against the table and not against each other, so a mistake
// made alike in both cannot cancel out.
TEST_P(CodecRoundTrip, EncodesToTheseBytesAndDecodesBack) {
    const RoundTrip& c = GetParam();
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode(c.packet, c.version, out).has_value());
    EXPECT_EQ(to_hex(out), canonical_hex(c.hex));
    // encoded_size works the length out without being given the buffer, so it has to be held
    // against what encode really wrote.
    auto size = encoded_size(c.packet, c.version);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, out.size());

    auto decoded = decode_packet(hex_shared(c.hex), c.version);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.packet) << "decoded: " << *decoded << "\nexpected: " << c.packet;
}

INSTANTIATE_TEST_SUITE_P(AllPackets, CodecRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that are valid but not the encoder's own form decode to the same
// packet as the canonical form.
TEST(CodecDecode, AcceptsLongFormsOfShortPackets) {
    struct Case {
        const char* name;
        ProtocolVersion version;
        const char* hex;
        Packet expected;
    };
    // In the row with a two-byte length, 8D is 13 with the continuation bit set and 00 adds
    // nothing, so the length is still 13. In the PUBACK row the last two bytes are reason 00 and
    // property length 00, which the short form leaves out.
    const Case cases[] = {
        {"puback reason and empty properties", V5, "40 04 00 07 00 00", PubackPacket{7}},
        {"pubrec reason only", V5, "50 03 00 07 00", PubrecPacket{7}},
        {"disconnect reason only", V5, "E0 01 04", DisconnectPacket{ReasonCode::DisconnectWithWillMessage, {}}},
        {"auth reason and empty properties", V5, "F0 02 19 00", AuthPacket{ReasonCode::ReAuthenticate, {}}},
        {"remaining length in two bytes where one would do", V311, "10 8D 00 00 04 4D 51 54 54 04 02 00 3C 00 01 63",
         connect_v311_minimal()},
        {"3.1.1 SUBACK failure code", V311, "90 03 00 01 80", suback({ReasonCode::UnspecifiedError})},
    };
    // The rows are only decoded, because encoding need not give the input back: the first row's
    // packet would come out as 40 02 00 07.
    for (const auto& c : cases) {
        auto decoded = decode_packet(hex_shared(c.hex), c.version);
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().to_string();
        EXPECT_EQ(*decoded, c.expected) << c.name;
    }
}

// What each form cannot carry is left out or translated when encoding.
TEST(CodecEncode, FormSpecificTranslations) {
    PublishPacket with_props = publish("t", "p", QoS::AtMostOnce, std::nullopt);
    with_props.properties.add_user_property("k", "v");
    // Identifier 9 and DUP are both set against QoS 0. The expected bytes start with 30 and have
    // no 00 09 after the topic, so neither is written.
    PublishPacket qos0_with_id = publish("t", "p", QoS::AtMostOnce, 9, false, true);

    struct Case {
        const char* name;
        Packet packet;
        ProtocolVersion version;
        const char* hex;
    };
    // Several 5.0 reasons share one 3.1.1 return code, 86 and 8C both giving 4 and 9B and 9C both
    // 3, so decoding could not restore the packet and the rows are checked in the encoding
    // direction alone. In the SUBACK row 87 and 97 become 80, while 02 is a granted QoS and stays.
    const Case cases[] = {
        {"3.1.1 drops PUBLISH properties", with_props, V311, "30 04 00 01 74 70"},
        {"QoS 0 never carries a packet id nor DUP", qos0_with_id, V5, "30 05 00 01 74 00 70"},
        {"MQTT 5.0 says \"bridge\" with a property, not with the level", connect_v311_bridge(), V5,
         "10 0E 00 04 4D 51 54 54 05 02 00 3C 00 00 01 63"},
        {"3.1.1 CONNACK 0x84 is return code 1", ConnackPacket{false, ReasonCode::UnsupportedProtocolVersion, {}}, V311,
         "20 02 00 01"},
        {"3.1.1 CONNACK 0x85 is return code 2", ConnackPacket{false, ReasonCode::ClientIdentifierNotValid, {}}, V311,
         "20 02 00 02"},
        {"3.1.1 CONNACK 0x9C is return code 3", ConnackPacket{false, ReasonCode::UseAnotherServer, {}}, V311,
         "20 02 00 03"},
        {"3.1.1 CONNACK 0x86 is return code 4", ConnackPacket{false, ReasonCode::BadUserNameOrPassword, {}}, V311,
         "20 02 00 04"},
        {"3.1.1 CONNACK 0x8C is return code 4", ConnackPacket{false, ReasonCode::BadAuthenticationMethod, {}}, V311,
         "20 02 00 04"},
        {"3.1.1 CONNACK 0x9B is return code 3", ConnackPacket{false, ReasonCode::QoSNotSupported, {}}, V311,
         "20 02 00 03"},
        {"3.1.1 SUBACK writes 0x03 and up as 0x80",
         suback({ReasonCode::NotAuthorized, ReasonCode::QuotaExceeded, ReasonCode::GrantedQoS2}), V311,
         "90 05 00 01 80 80 02"},
        {"3.1.1 UNSUBACK drops its codes", unsuback({ReasonCode::NoSubscriptionExisted}), V311, "B0 02 00 03"},
        {"3.1.1 DISCONNECT drops its reason", DisconnectPacket{ReasonCode::ServerShuttingDown, {}}, V311, "E0 00"},
        {"3.1.1 PUBACK drops its reason", with_reason(PubackPacket{5}, ReasonCode::QuotaExceeded), V311,
         "40 02 00 05"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(encode(c.packet, c.version, out).has_value()) << c.name;
        EXPECT_EQ(to_hex(out), canonical_hex(c.hex)) << c.name;
    }
}

TEST(CodecEncode, RefusesWhatCannotBeWrittenAndWritesNothing) {
    PublishPacket no_id = publish("t", "", QoS::AtLeastOnce, std::nullopt);
    PublishPacket zero_id = publish("t", "", QoS::ExactlyOnce, 0);
    PublishPacket long_topic = publish(std::string(70000, 'a'), "", QoS::AtMostOnce, std::nullopt);
    // Over 268,435,455 bytes of properties without the memory: every user
    // property shares one 64 KiB text.
    PublishPacket huge = publish("t", "", QoS::AtMostOnce, std::nullopt);
    const SharedString big(std::string(65535, 'a'));
    // Each user property takes 1 + 2 + 65535 + 2 + 65535 = 131075 bytes, and 2049 of them
    // 268572675. The topic's 3 bytes and 4 for the property length bring the body to the 268572682
    // in the expected error. With 2047 properties the body would still fit.
    for (int i = 0; i < 2049; ++i) huge.properties.add_user_property(big, big);
    SubscribePacket bad_rh = subscribe_v5();
    // The value 3 fits the two bits of the field, so nothing would overflow and the encoder has to
    // test the value itself.
    bad_rh.subscriptions[0].options.retain_handling = 3;
    Properties wrong_type;
    // TopicAlias is an integer property. push_unchecked lets text in under that identifier, so the
    // mismatch reaches the encoder.
    wrong_type.push_unchecked({PropertyId::TopicAlias, SharedString("x")});
    PublishPacket bad_prop = publish("t", "", QoS::AtMostOnce, std::nullopt);
    bad_prop.properties = wrong_type;

    struct Case {
        const char* name;
        Packet packet;
        ProtocolVersion version;
        const char* error;
    };
    const Case cases[] = {
        {"QoS 1 without id", no_id, V5, "Protocol error: PUBLISH with QoS 1 needs a packet identifier"},
        {"packet id 0", zero_id, V311, "Protocol error: Packet identifier must not be 0"},
        {"ack with id 0", PubackPacket{0}, V5, "Protocol error: Packet identifier must not be 0"},
        {"topic over 65535 bytes", long_topic, V5, "Malformed packet: String of 70000 bytes exceeds 65535"},
        {"body over the MQTT maximum", huge, V5, "Packet too large: size 268572682 exceeds maximum 268435455"},
        {"AUTH in 3.1.1", AuthPacket{}, V311, "Protocol error: AUTH requires MQTT 5.0"},
        {"retain handling 3", bad_rh, V5, "Protocol error: Invalid retain handling 3"},
        {"property of the wrong type", bad_prop, V5,
         "Protocol error: Property TopicAlias holds a value of the wrong type"},
    };
    for (const auto& c : cases) {
        // One byte is already in the buffer. A refusal found late, after part of the packet was
        // written, would leave more than one, and a cleared buffer would leave none.
        std::vector<std::uint8_t> out{0xAA};
        auto r = encode(c.packet, c.version, out);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        EXPECT_EQ(out.size(), 1u) << c.name;
    }
}

// A decoded PUBLISH points into the bytes it came from, and one encoding
// serves many writes with the payload shared.
TEST(CodecZeroCopy, DecodedPublishSharesTheInputBlock) {
    SharedBytes wire = hex_shared("34 19 00 03 61 2F 62 00 01 0F 23 00 03 26 00 01 61 00 01 62 0B 01 0B C8 01 68 69");
    auto decoded = decode_packet(wire, V5);
    ASSERT_TRUE(decoded.has_value());
    const auto& p = std::get<PublishPacket>(*decoded);
    EXPECT_TRUE(p.payload.shares_block_with(wire));
    EXPECT_TRUE(p.topic.bytes().shares_block_with(wire));
    // The payload starts after 2 bytes of fixed header, 5 of topic, 2 of identifier, 1 of property
    // length and 15 of properties, 25 in all.
    EXPECT_EQ(p.payload.data(), wire.data() + 25);
    EXPECT_TRUE(p.properties.first_user_property("a")->bytes().shares_block_with(wire));

    PublishPacket copy = p;  // a subscriber's copy
    // The identifier belongs to the packet value and not to the shared block, so giving a
    // subscriber its own leaves the payload where it is.
    copy.packet_id = 99;
    EXPECT_TRUE(copy.payload.shares_block_with(wire));

    // A long-lived holder lets go of the read block.
    PublishPacket kept = compacted(p);
    EXPECT_EQ(kept, p);
    EXPECT_FALSE(kept.payload.shares_block_with(wire));
    EXPECT_FALSE(kept.topic.bytes().shares_block_with(wire));
    EXPECT_FALSE(kept.properties.first_user_property("a")->bytes().shares_block_with(wire));
    // ...into one block of exactly the message's own bytes, which pins nothing.
    EXPECT_TRUE(kept.topic.bytes().shares_block_with(kept.payload));
    EXPECT_TRUE(kept.properties.first_user_property("a")->bytes().shares_block_with(kept.payload));
    EXPECT_EQ(kept.payload.block_size(), value_bytes(p));
    EXPECT_FALSE(pins_block(kept));
}

TEST(CodecZeroCopy, EncodedPublishIsTheEncodingSplitBeforeThePayload) {
    // The second packet has an identifier that QoS 0 must not write. The third has a topic of 300
    // bytes, so its remaining length passes 127 and takes two bytes: in 3.1.1 it is 2 + 300 + 2 +
    // 1 = 305, written B1 02.
    std::vector<PublishPacket> cases = {publish_v5_with_properties(), publish("t", "payload", QoS::AtMostOnce, 4),
                                        publish(std::string(300, 'x'), "p", QoS::AtLeastOnce, 2, true, true)};
    for (const auto& p : cases) {
        for (auto version : {V311, V5}) {
            auto e = EncodedPublish::encode(p, version);
            ASSERT_TRUE(e.has_value());
            std::vector<std::uint8_t> whole;
            ASSERT_TRUE(encode(p, version, whole).has_value());
            std::vector<std::uint8_t> gathered;
            for (auto b : e->buffers()) gathered.insert(gathered.end(), b.begin(), b.end());
            EXPECT_EQ(to_hex(gathered), to_hex(whole));
            EXPECT_EQ(e->size(), whole.size());
            EXPECT_EQ(e->buffers()[1].data(), p.payload.data());  // the payload itself, not a copy
            // Two bytes stand in the batch beforehand, so the final size shows that append_to
            // keeps what is there and adds to it.
            std::vector<std::uint8_t> batch{1, 2};
            e->append_to(batch);
            EXPECT_EQ(batch.size(), whole.size() + 2);
        }
    }
    auto refused = EncodedPublish::encode(publish("t", "", QoS::AtLeastOnce, std::nullopt), V5);
    ASSERT_FALSE(refused.has_value());
}

// A subscriber's copy encoded straight from the shared body is the copy's
// PUBLISH as encode() writes it: its flags, packet identifier and a
// Subscription Identifier after the body's properties.
TEST(CodecZeroCopy, APublishCopyIsTheEncodingOfTheCopiedPublish) {
    struct Case {
        QoS qos;
        bool retain;
        bool dup;
        std::optional<std::uint16_t> packet_id;
        std::optional<std::uint32_t> subscription_id;
    };
    // 513 is 02 01 on the wire, so swapped identifier bytes would show. 268435455 is the largest
    // four-byte variable integer, FF FF FF 7F, and makes the added property as long as it can be.
    const std::vector<Case> cases = {
        {QoS::AtMostOnce, false, false, std::nullopt, std::nullopt},
        {QoS::AtMostOnce, true, true, std::nullopt, 7},  // DUP only at QoS 1 and 2
        {QoS::AtLeastOnce, false, true, 513, 268435455},
        {QoS::ExactlyOnce, true, false, 2, 0},  // an identifier of 0 is left out
    };
    // The first body has its own QoS, identifier and two subscription identifiers, so the copy's
    // values must win over the first two and its subscription identifier must come after the
    // others. The last body passes 16383 bytes, which makes the remaining length three bytes long.
    const std::vector<PublishPacket> bodies = {publish_v5_with_properties(), publish("t", "payload", QoS::AtMostOnce, std::nullopt),
                                               publish(std::string(300, 'x'), std::string(70000, 'p'), QoS::AtMostOnce,
                                                       std::nullopt)};
    for (const PublishPacket& body : bodies) {
        for (const Case& c : cases) {
            for (auto version : {V311, V5}) {
                SCOPED_TRACE(::testing::Message() << "QoS " << int(qos_value(c.qos)) << ", version " << int(version));
                PublishPacket whole = body;
                whole.qos = c.qos;
                whole.retain = c.retain;
                whole.dup = c.dup && c.qos != QoS::AtMostOnce;
                whole.packet_id = c.packet_id;
                if (c.subscription_id) (void)whole.properties.add_subscription_identifier(*c.subscription_id);
                std::vector<std::uint8_t> expected;
                ASSERT_TRUE(encode(whole, version, expected).has_value());

                const PublishCopy copy{body, c.qos, c.retain, c.dup, c.packet_id, c.subscription_id};
                // Sizes come first because the head buffer is allocated from them and
                // put_publish_head is handed the same values. The head ends where the payload
                // starts, so appending the body's payload completes the packet.
                auto sizes = publish_sizes(copy, version);
                ASSERT_TRUE(sizes.has_value());
                EXPECT_EQ(sizes->packet, expected.size());
                std::vector<std::uint8_t> got(sizes->head);
                put_publish_head(copy, version, *sizes, got.data());
                got.insert(got.end(), body.payload.begin(), body.payload.end());
                EXPECT_EQ(to_hex(got), to_hex(expected));
            }
        }
    }
    // The body is valid at QoS 0; it is the copy's QoS that calls for the identifier, and the
    // refusal comes at the sizing step, before anything is written.
    const PublishPacket body = publish("t", "", QoS::AtMostOnce, std::nullopt);
    EXPECT_FALSE(publish_sizes(PublishCopy{body, QoS::AtLeastOnce}, V5).has_value()) << "QoS 1 needs an identifier";
}

TEST(CodecWill, WillBecomesAPublishWithItsProperties) {
    WillMessage w;
    w.topic = "dead/c1";
    w.payload = SharedBytes::copy_of(std::string_view("bye"));
    w.qos = QoS::AtLeastOnce;
    w.retain = true;
    w.properties.will_delay_interval = 30;
    w.properties.payload_format_indicator = true;
    w.properties.message_expiry_interval = 60;
    w.properties.response_topic = "r";
    // User properties may repeat a key, so both values must arrive, in this order.
    w.properties.user_properties = {{"a", "1"}, {"a", "2"}};

    PublishPacket p = will_to_publish(w);
    EXPECT_EQ(p.topic, "dead/c1");
    EXPECT_EQ(p.payload.view(), "bye");
    EXPECT_EQ(p.qos, QoS::AtLeastOnce);
    EXPECT_TRUE(p.retain);
    // The will asks for QoS 1 but has no identifier to pass on. One has to be set before the
    // packet is encoded, as encode refuses QoS 1 without it.
    EXPECT_FALSE(p.packet_id.has_value());
    // The delay says when to publish the will, so it has no place in the PUBLISH itself.
    EXPECT_FALSE(p.properties.contains(PropertyId::WillDelayInterval));
    EXPECT_EQ(p.properties.integer(PropertyId::PayloadFormatIndicator), 1u);
    EXPECT_EQ(p.properties.integer(PropertyId::MessageExpiryInterval), 60u);
    EXPECT_EQ(p.properties.string(PropertyId::ResponseTopic)->view(), "r");
    auto users = p.properties.user_properties();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].value, "1");
    EXPECT_EQ(users[1].value, "2");
}

TEST(CodecFormat, DebugFormHidesSecretsAndPayloads) {
    ConnectPacket c = connect_v311_full();
    // Replaces the builder's one-letter password, which would turn up in ordinary words of the
    // output and make the search below useless.
    c.password = SharedBytes::copy_of(std::string_view("hunter2"));
    const std::string shown = to_string(Packet(c));
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
    EXPECT_NE(shown.find("<redacted>"), std::string::npos);
    EXPECT_EQ(fmt::format("{} / {}", Packet(PingreqPacket{}), PubackPacket{3}),
              "PINGREQ / PUBACK { packet_id: 3, reason: Success }");
    // The payload appears only as its length, 6 for secret, and the quote in the topic is escaped
    // so that the field's end stays clear.
    EXPECT_EQ(to_string(publish("a\"b", "secret", QoS::AtLeastOnce, 7)),
              "PUBLISH { topic: \"a\\\"b\", qos: AtLeastOnce, packet_id: 7, retain: false, dup: false, payload: 6 bytes }");
}

}  // namespace
}  // namespace quenlo::codec
