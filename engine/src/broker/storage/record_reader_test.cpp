/*
 * Checks that stored records read back from JSON as they were written, that older and shorter
 * forms still read, and that refused text yields the exact error message. Round trips send a
 * hand-built record through encode_record into the matching decoder and compare the two, which
 * tests writer and reader as a pair. Fixed literals cover what the writer does not produce, such
 * as array forms, absent members and malformed text. The error cases share one table, with small
 * adapters that bring the decoders to a common signature.
 */
#include "broker/storage/record_reader.hpp"

#include <gtest/gtest.h>

#include "broker/storage/record_writer.hpp"
#include "broker/storage/session_presence.hpp"

namespace quenlo::broker::storage {
namespace {

// Given both to ClientSession::create and to the decoder, so that the times the decoder fills in
// can be compared without depending on the clock.
const SystemTime kNow = SystemTime(std::chrono::seconds(1'700'000'000));

// The queued-message example exactly as older files hold it (seven members).
const char* const kQueuedSeven = R"({
  "topic": "sensors/t1",
  "payload": [
    104,
    105
  ],
  "client_id": "c1",
  "qos": "AtLeastOnce",
  "queued_at_secs": 1700000000,
  "message_expiry_interval": 60,
  "packet_id": null
})";

// Must stay equal to kQueuedSeven and to the array literal in the first test. The packet id and
// the stored properties are left at their defaults, since those texts give null or nothing for
// them.
QueuedMessage example_queued() {
    QueuedMessage q;
    q.topic = "sensors/t1";
    q.payload = {104, 105};
    q.client_id = "c1";
    q.qos = QoS::AtLeastOnce;
    q.queued_at_secs = 1700000000;
    q.message_expiry_interval = 60;
    return q;
}

// Holds values that a careless round trip would lose: the payload has both ends of the byte range,
// the property name "a" occurs twice with its order significant, and the format indicator is a
// present false, which must not come back as absent. The expiry second 14 is 5 + 9.
InflightMessage full_inflight() {
    InflightMessage m;
    m.client_id = "c1";
    m.packet_id = 7;
    m.direction = InflightDirection::Inbound;
    m.phase = InflightPhase::AwaitingPubcomp;
    m.topic = "t";
    m.payload = {0, 1, 255};
    m.qos = QoS::ExactlyOnce;
    m.retain = true;
    m.stored_at_secs = 5;
    m.message_expiry_interval = 9;
    m.expires_at_secs = 14;
    m.user_properties = {{"a", "1"}, {"a", "2"}};
    m.content_type = "ct";
    m.response_topic = "rt";
    m.correlation_data = Bytes{9};
    m.payload_format_indicator = false;
    return m;
}

// The writer now stores a queued payload as base64 text, so these literals are what covers the
// payload written as an array of numbers.
TEST(RecordReader, OlderQueuedFilesAndTheArrayFormReadBack) {
    auto q = decode_queued_message(kQueuedSeven);
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(*q, example_queued());
    EXPECT_FALSE(q->expires_at);  // restored by the caller

    // The array stops after the seventh of twelve fields; the five stored properties that follow
    // take their defaults.
    auto array = decode_queued_message(R"(["sensors/t1",[104,105],"c1","AtLeastOnce",1700000000,60,null])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, example_queued());
}

TEST(RecordReader, EveryRecordSurvivesAWriteAndARead) {
    auto q = example_queued();
    // The largest packet id that 16 bits hold; 70000 is refused in the error table below.
    q.packet_id = 65535;
    q.user_properties = {{"k", "v"}};
    // Present but empty, which must stay distinct from absent after the round trip.
    q.correlation_data = Bytes{};
    q.payload_format_indicator = true;
    // value() throws when encoding or decoding fails, so a failure ends the test here instead of
    // comparing a missing record.
    EXPECT_EQ(decode_queued_message(encode_record(q).value()).value(), q);

    auto m = full_inflight();
    EXPECT_EQ(decode_inflight_message(encode_record(m).value()).value(), m);

    RetainedMessage r;
    r.topic = "a/b";
    r.payload = {};
    // The largest 64-bit value, 2^64 - 1. It survives only if the number is written and read as an
    // unsigned integer, without passing through a signed or floating type.
    r.stored_at_secs = 18446744073709551615ull;
    r.user_properties = {{"x", "y"}};
    EXPECT_EQ(decode_retained_message(encode_record(r).value()).value(), r);

    auto s = ClientSession::create("c1", true, 0, kNow);
    // Sets the optional members too, with the largest 64-bit value as the flow id; the default
    // subscription below covers them when absent.
    s.subscriptions.set("a/+", StoredSubscription{QoS::ExactlyOnce, true, true, 2, 12, 4, true, 18446744073709551615ull});
    s.subscriptions.set("a/#", StoredSubscription{});
    WillMessage w;
    w.topic = "will";
    // The view is built from a C string and so ends at the first zero byte; test bytes given this
    // way must not include \x00.
    w.payload = codec::SharedBytes::copy_of(std::string_view("\x01\x02"));
    w.properties.correlation_data = codec::SharedBytes::copy_of(std::string_view("\x03"));
    w.properties.user_properties = {{"n", "v"}};
    // The decoder builds a will of its own, so the session comparison below can hold only if it
    // compares the wills' contents and not the pointers.
    s.will_message = std::make_shared<const WillMessage>(w);
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a reader going
    // through double would return ...992. The zero hash checks that an entry is kept whatever its
    // value.
    s.change_only_state.last_payload_hashes = {{"t1", 9007199254740993ull}, {"t2", 0}};
    s.user_id = "u";
    auto back = decode_client_session(encode_record(s).value(), kNow);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    // Neither time is in the written text; both come from the argument given to the decoder.
    EXPECT_EQ(back->last_seen, kNow);
    EXPECT_EQ(back->created_at, kNow);
    // Written while its client was connected: it reads as such.
    s.last_seen = kStillConnected;
    // The text carries a connected flag in place of last_seen, so the decoder has to turn that
    // flag back into the marker value and not use kNow.
    back = decode_client_session(encode_record(s).value(), kNow);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(is_still_connected(*back));
}

// Guards files written before a member existed: adding a member without a default would make them
// unreadable.
TEST(RecordReader, MissingMembersTakeTheirDefaults) {
    auto s = decode_client_session(
        R"({"client_id":"c","persistent":false,"subscriptions":{"f":{"qos":"AtMostOnce","no_local":true,"retain_as_published":false}}})",
        kNow);
    ASSERT_TRUE(s) << s.error();
    // The default applies to an absent member only; an explicit null is refused, as the error
    // table shows.
    EXPECT_EQ(s->receive_maximum, 65535);
    EXPECT_TRUE(s->change_only_state.last_payload_hashes.empty());
    // An absent connected flag means not connected, so such a session gets an ordinary last_seen.
    EXPECT_FALSE(s->expiry_interval || s->will_message || s->will_delay_interval || s->user_id || is_still_connected(*s));
    const auto& sub = s->subscriptions.at("f");
    EXPECT_EQ(sub.retain_handling, 0);
    EXPECT_EQ(sub.protocol_version, 5);
    EXPECT_FALSE(sub.change_only);
    EXPECT_FALSE(sub.subscription_id || sub.flow_id);

    // Six of eleven fields are given, ending with the expiry interval; the five stored properties
    // are left off.
    auto r = decode_retained_message(R"(["t",[],"AtMostOnce",false,1,null])");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->user_properties.empty());
    EXPECT_FALSE(r->content_type);

    // An unknown member is skipped whatever it holds; an enumeration may be
    // written as an object with the variant name and null.
    auto q = decode_queued_message(
        R"({"future":{"x":[1,{"y":null}]},"topic":"t","payload":[],"client_id":"c","qos":{"ExactlyOnce":null},"queued_at_secs":0})");
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->qos, QoS::ExactlyOnce);
}

TEST(RecordReader, ErrorsNameTheProblem) {
    // The decoders return different record types. Mapping success to an int lets them share one
    // table, and the value itself carries no meaning.
    struct Case {
        const char* name;
        std::function<Decoded<int>(std::string_view)> decode;
        std::string text;
        std::string message;
    };
    // This adapter and the four after it pass the error on unchanged, so the table compares the
    // decoder's own wording.
    auto session = [](std::string_view t) -> Decoded<int> {
        auto r = decode_client_session(t, kNow);
        if (!r) return std::unexpected(r.error());
        return 0;
    };
    auto queued = [](std::string_view t) -> Decoded<int> {
        auto r = decode_queued_message(t);
        if (!r) return std::unexpected(r.error());
        return 0;
    };
    auto inflight = [](std::string_view t) -> Decoded<int> {
        auto r = decode_inflight_message(t);
        if (!r) return std::unexpected(r.error());
        return 0;
    };
    auto retained = [](std::string_view t) -> Decoded<int> {
        auto r = decode_retained_message(t);
        if (!r) return std::unexpected(r.error());
        return 0;
    };
    auto snapshot = [](std::string_view t) -> Decoded<int> {
        auto r = decode_snapshot(t);
        if (!r) return std::unexpected(r.error());
        return 0;
    };
    // The three members a subscription cannot do without. The case using it appends
    // retain_handling, so the number is the first thing wrong in the text.
    const std::string sub_ok = R"("qos":"AtMostOnce","no_local":false,"retain_as_published":false)";
    // Columns count from 1 and name the last character read when the problem was found. A missing
    // field shows at the closing brace: the first text is 35 characters long, hence column 35. A
    // repeated name is refused before its value is read, at column 28, where the second
    // "client_id" ends. Reading stops at the first problem, so {"packet_id":70000} reports the
    // number at column 18 and not the missing topic. Changing a text therefore means recounting
    // its column.
    const Case cases[] = {
        {"session without subscriptions", session, R"({"client_id":"c","persistent":true})",
         "missing field `subscriptions` at line 1 column 35"},
        {"member given twice", session, R"({"client_id":"c","client_id":"d"})",
         "duplicate field `client_id` at line 1 column 28"},
        {"short queued array", queued, R"(["t",[1],"c","AtLeastOnce"])",
         "invalid length 4, expected struct QueuedMessage with 12 elements at line 1 column 27"},
        {"session array without will delay", session, R"(["c",true,null,{},null])",
         "invalid length 5, expected struct ClientSession with 10 elements at line 1 column 23"},
        {"inflight array without correlation data", inflight,
         R"(["c",1,"Inbound","AwaitingPubrel","t",[],"AtMostOnce",false,0,null,null,[],null,null])",
         "invalid length 14, expected struct InflightMessage with 18 elements at line 1 column 85"},
        {"session as a string", session, R"("c1")", "invalid type: string \"c1\", expected struct ClientSession at line 1 column 4"},
        {"snapshot as a number", snapshot, "7", "invalid type: integer `7`, expected struct SnapshotFile at line 1 column 1"},
        {"short snapshot array", snapshot, "[1]",
         "invalid length 1, expected struct SnapshotFile with 2 elements at line 1 column 3"},
        {"qos in lower case", retained, R"({"topic":"t","payload":[],"qos":"atmostonce"})",
         "unknown variant `atmostonce`, expected one of `AtMostOnce`, `AtLeastOnce`, `ExactlyOnce` at line 1 column 44"},
        {"unknown direction", inflight, R"({"direction":"Sideways"})",
         "unknown variant `Sideways`, expected `Inbound` or `Outbound` at line 1 column 23"},
        {"unknown phase", inflight, R"({"phase":"Done"})",
         "unknown variant `Done`, expected one of `AwaitingPubrec`, `AwaitingPubrel`, `AwaitingPubcomp`, `AwaitingPuback` at line 1 column 15"},
        {"retain handling too large", session,
         R"({"client_id":"c","persistent":true,"subscriptions":{"f":{)" + sub_ok + R"(,"retain_handling":300}}})",
         "invalid value: integer `300`, expected u8 at line 1 column 142"},
        {"packet id too large", queued, R"({"packet_id":70000})",
         "invalid value: integer `70000`, expected u16 at line 1 column 18"},
        {"payload byte too large", retained, R"({"topic":"t","payload":[1,256]})",
         "invalid value: integer `256`, expected u8 at line 1 column 29"},
        {"negative seconds", retained, R"({"stored_at_secs":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {"receive maximum null", session, R"({"receive_maximum":null})",
         "invalid type: null, expected u16 at line 1 column 23"},
        {"change-only state without hashes", session,
         R"({"client_id":"c","persistent":true,"subscriptions":{},"change_only_state":{}})",
         "missing field `last_payload_hashes` at line 1 column 76"},
        {"subscription without no_local", session,
         R"({"client_id":"c","persistent":true,"subscriptions":{"f":{"qos":"AtMostOnce"}}})",
         "missing field `no_local` at line 1 column 76"},
        {"will properties without user properties", session,
         R"({"client_id":"c","persistent":true,"subscriptions":{},"will_message":{"topic":"w","payload":[],"qos":"AtMostOnce","retain":false,"properties":{}}})",
         "missing field `user_properties` at line 1 column 144"},
        {"surplus array element", retained, R"(["t",[],"AtMostOnce",false,1,null,[],null,null,null,null,1])",
         "trailing characters at line 1 column 58"},
        {"trailing text", retained, R"({"topic":"t","payload":[],"qos":"AtMostOnce","retain":true,"stored_at_secs":1} x)",
         "trailing characters at line 1 column 80"},
        {"malformed", queued, R"({"topic":)", "EOF while parsing a value at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto r = c.decode(c.text);
        // Must be an assertion that stops the test, because the next line reads error(), which is
        // valid only when decoding failed. A wrong message, by contrast, lets the remaining cases
        // run.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }
}

// The counterpart of the "trailing text" case above: after the record, the four JSON white space
// characters may follow, while anything else is an error.
TEST(RecordReader, TrailingWhiteSpaceIsAccepted) {
    auto text = encode_record(example_queued()).value() + "\n \t\r\n";
    EXPECT_TRUE(decode_queued_message(text));
}

}  // namespace
}  // namespace quenlo::broker::storage
