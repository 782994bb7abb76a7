// Malformed and forbidden inputs, each with the exact error it gives.
#include <gtest/gtest.h>

#include "codec/decode.hpp"
#include "codec/test_hex.hpp"

namespace quenlo::codec {
namespace {

using testing::hex_shared;

using ProtocolVersion::V311;
using ProtocolVersion::V5;

// One refused input: the bytes, the protocol form to read them in and the error text expected.
// Plain const char* members let the table below be written as bare literals, and each row becomes
// a test of its own.
struct Malformed {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // The same bytes can be good in one form and bad in the other. 40 03 00 01 00 is refused as
    // V311 because a 3.1.1 PUBACK ends after its identifier, while in V5 the last 00 is a reason
    // code.
    ProtocolVersion version;
    const char* hex;
    // The full to_string() text, kind prefix included, so a row also fixes whether the fault
    // counts as malformed or as a protocol error. QoS 3 is malformed, for example, while retain
    // handling 3 is a protocol error.
    const char* error;
};

// The bytes before the fault have to be right, or an earlier check would answer instead. In
// property_value_cut, 30 05 announces 5 bytes: 00 01 61 is the topic, 01 says one byte of
// properties follows, and 23 names TopicAlias with no room left for its two value bytes. In
// property_length_beyond_packet the length byte is 05 with one byte left, so the error is about
// the length and not the value.
const Malformed kMalformed[] = {
    // fixed header
    {"packet_type_0", V5, "00 00", "Invalid packet type: 0"},
    {"auth_in_v311", V311, "F0 00", "Invalid packet type: 15"},
    {"pubrel_without_flag_bits", V5, "60 02 00 01", "Malformed packet: Invalid fixed header flags 0x00 for PUBREL"},
    {"subscribe_without_flag_bits", V311, "80 06 00 01 00 01 61 00",
     "Malformed packet: Invalid fixed header flags 0x00 for SUBSCRIBE"},
    {"pingreq_with_flags", V5, "C1 00", "Malformed packet: Invalid fixed header flags 0x01 for PINGREQ"},
    {"pingreq_with_body", V311, "C0 01 00", "Malformed packet: Trailing bytes in PINGREQ"},
    {"length_beyond_bytes", V5, "30 09 00 03 61", "Malformed packet: Incomplete packet"},
    // strings
    {"topic_truncated", V311, "30 03 00 05 61", "Malformed packet: Unexpected end of packet"},
    {"topic_with_nul", V311, "30 04 00 02 61 00", "Malformed packet: UTF-8 string contains a null character"},
    {"topic_with_surrogate", V311, "30 05 00 03 ED A0 80", "Malformed packet: Invalid UTF-8 string"},
    {"topic_overlong_slash", V311, "30 04 00 02 C0 AF", "Malformed packet: Invalid UTF-8 string"},
    {"topic_above_u10ffff", V311, "30 06 00 04 F4 90 80 80", "Malformed packet: Invalid UTF-8 string"},
    {"topic_cut_sequence", V311, "30 04 00 02 61 E2", "Malformed packet: Invalid UTF-8 string"},
    {"client_id_stray_continuation", V311, "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 80",
     "Malformed packet: Invalid UTF-8 string"},
    // PUBLISH
    {"publish_qos_3", V5, "36 05 00 01 61 00 01", "Malformed packet: Invalid QoS 3"},
    {"publish_qos0_dup", V311, "38 03 00 01 61", "Malformed packet: DUP set on a QoS 0 PUBLISH"},
    {"publish_packet_id_0", V311, "32 05 00 01 61 00 00", "Malformed packet: Packet identifier must not be 0"},
    {"publish_missing_property_length", V5, "30 03 00 01 61", "Malformed packet: Unexpected end of packet"},
    // properties
    {"property_not_allowed", V5, "30 07 00 01 61 03 21 00 05",
     "Protocol error: Property ReceiveMaximum not allowed in PUBLISH"},
    {"property_twice", V5, "30 0A 00 01 61 06 23 00 01 23 00 02",
     "Protocol error: Duplicate property TopicAlias in PUBLISH"},
    {"property_unknown", V5, "30 06 00 01 61 02 05 00", "Malformed packet: Invalid property identifier: 0x05"},
    {"property_length_beyond_packet", V5, "30 05 00 01 61 05 23",
     "Malformed packet: Property length exceeds packet"},
    {"property_value_cut", V5, "30 05 00 01 61 01 23", "Malformed packet: Unexpected end of packet"},
    {"property_length_five_bytes", V5, "30 08 00 01 61 FF FF FF FF 7F", "Malformed packet: Variable integer overflow"},
    {"payload_format_indicator_2", V5, "30 06 00 01 61 02 01 02",
     "Protocol error: Invalid value 2 for property PayloadFormatIndicator"},
    {"user_property_bad_utf8", V5, "30 0B 00 01 61 07 26 00 01 61 00 01 FF",
     "Malformed packet: Invalid UTF-8 string"},
    {"subscription_id_0", V5, "82 09 00 01 02 0B 00 00 01 61 00",
     "Protocol error: Invalid value 0 for property SubscriptionIdentifier"},
    {"subscription_id_twice_in_subscribe", V5, "82 0B 00 01 04 0B 01 0B 02 00 01 61 00",
     "Protocol error: Duplicate property SubscriptionIdentifier in SUBSCRIBE"},
    {"receive_maximum_0", V5, "10 10 00 04 4D 51 54 54 05 02 00 00 03 21 00 00 00 00",
     "Protocol error: Invalid value 0 for property ReceiveMaximum"},
    {"will_property_in_connect_properties", V5, "10 12 00 04 4D 51 54 54 05 02 00 00 05 18 00 00 00 01 00 00",
     "Protocol error: Property WillDelayInterval not allowed in CONNECT"},
    // CONNECT
    {"connect_reserved_flag", V311, "10 0D 00 04 4D 51 54 54 04 03 00 3C 00 01 63",
     "Malformed packet: Reserved CONNECT flag set"},
    {"connect_will_qos_without_will", V311, "10 0D 00 04 4D 51 54 54 04 0A 00 3C 00 01 63",
     "Malformed packet: Will QoS or retain set without will flag"},
    {"connect_will_qos_3", V311, "10 0D 00 04 4D 51 54 54 04 1E 00 3C 00 01 63", "Malformed packet: Invalid will QoS 3"},
    {"connect_v311_password_without_user", V311, "10 10 00 04 4D 51 54 54 04 42 00 3C 00 01 63 00 01 70",
     "Malformed packet: Password without user name"},
    {"connect_bad_protocol_name", V311, "10 0D 00 04 4D 51 54 58 04 02 00 3C 00 01 63",
     "Malformed packet: Invalid protocol name: MQTX"},
    {"connect_old_name_with_level_4", V311, "10 0F 00 06 4D 51 49 73 64 70 04 02 00 3C 00 01 63",
     "Malformed packet: Invalid protocol name: MQIsdp"},
    {"connect_trailing_bytes", V311, "10 0E 00 04 4D 51 54 54 04 02 00 3C 00 01 63 00",
     "Malformed packet: Trailing bytes in CONNECT"},
    {"connect_missing_password", V311, "10 10 00 04 4D 51 54 54 04 C2 00 3C 00 01 63 00 01 75",
     "Malformed packet: Unexpected end of packet"},
    // CONNACK
    {"connack_unknown_reason", V5, "20 03 00 03 00", "Malformed packet: Invalid reason code: 0x03"},
    {"connack_v311_return_code_6", V311, "20 02 00 06", "Malformed packet: Invalid CONNACK return code: 6"},
    {"connack_reserved_flags", V311, "20 02 02 00", "Malformed packet: Invalid CONNACK flags 0x02"},
    // acknowledgements
    {"puback_v311_trailing", V311, "40 03 00 01 00", "Malformed packet: Trailing bytes in PUBACK"},
    {"puback_packet_id_0", V5, "40 02 00 00", "Malformed packet: Packet identifier must not be 0"},
    {"puback_unknown_reason", V5, "40 03 00 01 05", "Malformed packet: Invalid reason code: 0x05"},
    {"pubcomp_truncated_id", V5, "70 01 00", "Malformed packet: Unexpected end of packet"},
    // SUBSCRIBE family
    {"subscribe_empty", V311, "82 02 00 01", "Protocol error: SUBSCRIBE without topic filters"},
    {"subscribe_v311_reserved_option_bits", V311, "82 06 00 01 00 01 61 04",
     "Malformed packet: Invalid subscription options: 0x04"},
    {"subscribe_v5_reserved_option_bits", V5, "82 07 00 01 00 00 01 61 40",
     "Malformed packet: Invalid subscription options: 0x40"},
    {"subscribe_qos_3", V5, "82 07 00 01 00 00 01 61 03", "Malformed packet: Invalid QoS 3"},
    {"subscribe_retain_handling_3", V5, "82 07 00 01 00 00 01 61 30", "Protocol error: Invalid retain handling 3"},
    {"subscribe_options_missing", V311, "82 05 00 01 00 01 61", "Malformed packet: Unexpected end of packet"},
    {"suback_v311_code_3", V311, "90 03 00 01 03", "Malformed packet: Invalid SUBACK return code: 0x03"},
    {"unsubscribe_empty", V5, "A2 03 00 01 00", "Protocol error: UNSUBSCRIBE without topic filters"},
    {"unsuback_v311_trailing", V311, "B0 03 00 01 00", "Malformed packet: Trailing bytes in UNSUBACK"},
    // DISCONNECT and AUTH
    {"disconnect_v311_with_body", V311, "E0 01 00", "Malformed packet: Trailing bytes in DISCONNECT"},
    {"disconnect_property_not_allowed", V5, "E0 05 00 03 23 00 01",
     "Protocol error: Property TopicAlias not allowed in DISCONNECT"},
    {"auth_unknown_reason", V5, "F0 01 77", "Malformed packet: Invalid reason code: 0x77"},
};

// Test names, not bytes, in the parameter listings.
void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

// Holds no state; it only ties the table's rows to the parameterised test.
class CodecMalformed : public ::testing::TestWithParam<Malformed> {};

// Decodes one row and compares the error. decode_packet gets the whole packet, fixed header
// included, so the header rows take the same path as the body rows.
TEST_P(CodecMalformed, GivesThisError) {
    const Malformed& c = GetParam();
    auto r = decode_packet(hex_shared(c.hex), c.version);
    // The streamed *r is evaluated only when the assertion fails, that is when there is a packet
    // to print. ASSERT also stops the test there, since error() has meaning only without a value.
    ASSERT_FALSE(r.has_value()) << "decoded: " << *r;
    EXPECT_EQ(r.error().to_string(), c.error);
}

// Without this name function the listing would number the rows, and a filter could not pick one by
// what it checks.
INSTANTIATE_TEST_SUITE_P(Inputs, CodecMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// A CONNECT of a level this broker does not speak decodes no further than the
// level, whatever follows, so it can be answered with 0x84.
TEST(CodecConnect, UnsupportedLevelDecodesFarEnoughToRefuse) {
    struct Case {
        const char* name;
        const char* hex;
        const char* protocol_name;
        std::uint8_t level;
        // Defaults to false, so that only the row with a marked level has to spell it out.
        bool bridge_mark = false;
    };
    // The high bit is a bridge mark only over a level that takes one: 0x83 is read as 0x80 plus 3,
    // giving level 3 with the mark, while 0x85 and 0x82 are kept whole with no mark. The FF FF in
    // the 3.1 rows would be the length of a client identifier of 65535 bytes that are not there,
    // so reading on would fail.
    const Case cases[] = {
        {"MQTT 3.1", "10 0E 00 06 4D 51 49 73 64 70 03 02 00 3C FF FF", "MQIsdp", 3},
        {"level 6 with garbage after", "10 08 00 04 4D 51 54 54 06 FF", "MQTT", 6},
        {"level 3 under the new name", "10 07 00 04 4D 51 54 54 03", "MQTT", 3},
        {"MQTT 3.1 bridge", "10 0E 00 06 4D 51 49 73 64 70 83 02 00 3C FF FF", "MQIsdp", 3, true},
        {"level 5 with the high bit is no marked level", "10 07 00 04 4D 51 54 54 85", "MQTT", 0x85},
        {"level 2 with the high bit neither", "10 07 00 04 4D 51 54 54 82", "MQTT", 0x82},
    };
    for (const auto& c : cases) {
        // The version passed in must not matter, because the level inside the CONNECT decides.
        for (auto version : {V311, V5}) {
            auto r = decode_packet(hex_shared(c.hex), version);
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
            const auto& connect = std::get<ConnectPacket>(*r);
            EXPECT_EQ(connect.protocol_level, c.level) << c.name;
            EXPECT_EQ(connect.protocol_name, c.protocol_name) << c.name;
            EXPECT_EQ(connect.bridge_mark, c.bridge_mark) << c.name;
            // An empty identifier shows that decoding stopped at the level and took nothing from
            // the bytes after it.
            EXPECT_TRUE(connect.client_id.empty()) << c.name;
        }
    }
}

// CONNECT carries its own level: the reader decodes it as 5 before it knows.
TEST(CodecConnect, LevelOfTheConnectDecidesItsForm) {
    // The level byte is 04, so the bytes after the keep alive 00 3C are the client identifier, 00
    // 01 63. Read in the 5.0 form, 00 would be an empty property length and 01 63 the length of a
    // client identifier of 355 bytes, which runs past the end.
    auto r = decode_packet(hex_shared("10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 63"), V5);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(std::get<ConnectPacket>(*r).protocol_level, 4);
    EXPECT_EQ(std::get<ConnectPacket>(*r).client_id, "c");
}

}  // namespace
}  // namespace quenlo::codec
