/*
 * Pins the exact JSON text that the record encoders produce, by comparing whole strings, so a
 * renamed, moved or reindented field fails a test. The first test uses the shared golden texts,
 * while the in-flight and will cases carry theirs inline. Two further tests check properties
 * instead of text: the size and round trip of a queued record, and the refusal of invalid UTF-8.
 */
#include "broker/storage/record_writer.hpp"

#include <gtest/gtest.h>

#include "broker/storage/record_reader.hpp"
#include "broker/storage/session_presence.hpp"

namespace quenlo::broker::storage {
namespace {

// The queued-message example: client c1, payload "hi", QoS 1, expiry 60 s,
// no packet identifier. The five property members follow the original seven.
// The payload is base64 (files of earlier versions hold an array of numbers).
const char* const kQueuedGolden = R"({
  "topic": "sensors/t1",
  "payload": "aGk=",
  "client_id": "c1",
  "qos": "AtLeastOnce",
  "queued_at_secs": 1700000000,
  "message_expiry_interval": 60,
  "packet_id": null,
  "user_properties": [],
  "content_type": null,
  "response_topic": null,
  "correlation_data": null,
  "payload_format_indicator": null
})";

// The test sets only the client, persistence, expiry and one subscription's QoS; every other value
// here is a default, so changing a default in the structs breaks this text too.
const char* const kSessionGolden = R"({
  "client_id": "c1",
  "persistent": true,
  "expiry_interval": 3600,
  "subscriptions": {
    "a/+": {
      "qos": "AtLeastOnce",
      "no_local": false,
      "retain_as_published": false,
      "retain_handling": 0,
      "subscription_id": null,
      "protocol_version": 5,
      "change_only": false,
      "flow_id": null
    }
  },
  "will_message": null,
  "will_delay_interval": null,
  "receive_maximum": 65535,
  "change_only_state": {
    "last_payload_hashes": {}
  },
  "user_id": null,
  "connected": false
})";

// Adjacent raw literals join with nothing between them, so this is one line without spaces. The
// payload "hi" is the array [104,105] here, while the queued record holds the same two bytes as
// "aGk=".
const char* const kSnapshotGolden =
    R"({"generation":7,"messages":{"a/b":{"topic":"a/b","payload":[104,105],"qos":"AtLeastOnce","retain":true,)"
    R"("stored_at_secs":1700000000,"message_expiry_interval":null,"user_properties":[],"content_type":null,)"
    R"("response_topic":null,"correlation_data":null,"payload_format_indicator":null}}})";

TEST(RecordWriter, ExamplesAreWrittenByteForByte) {
    QueuedMessage q;
    q.topic = "sensors/t1";
    q.payload = {104, 105};
    q.client_id = "c1";
    q.qos = QoS::AtLeastOnce;
    q.queued_at_secs = 1700000000;
    q.message_expiry_interval = 60;
    EXPECT_EQ(encode_record(q).value(), kQueuedGolden);

    auto s = ClientSession::create("c1", true, 3600);
    s.subscriptions.set("a/+", StoredSubscription{.qos = QoS::AtLeastOnce});
    EXPECT_EQ(encode_record(s).value(), kSessionGolden);

    RetainedMessage r;
    r.topic = "a/b";
    r.payload = {104, 105};
    r.qos = QoS::AtLeastOnce;
    r.retain = true;
    r.stored_at_secs = 1700000000;
    // A single entry keeps the expected text independent of the unordered map's iteration order.
    EXPECT_EQ(encode_snapshot(7, {{"a/b", std::make_shared<RetainedMessage>(r)}}).value(), kSnapshotGolden);
}

// Every queued copy is a file of its own: its record is not far above its
// payload, whatever the bytes.
TEST(RecordWriter, QueuedRecordIsNotFarAbovePayload) {
    for (const std::size_t size : {std::size_t{1024}, std::size_t{16 * 1024}, std::size_t{256 * 1024}}) {
        QueuedMessage q;
        q.topic = "sensors/t1";
        q.client_id = "c1";
        q.qos = QoS::AtLeastOnce;
        // 151 is odd, so each run of 256 indices yields every byte value exactly once, including
        // those that are not valid text.
        for (std::size_t i = 0; i < size; ++i) q.payload.push_back(static_cast<std::uint8_t>(i * 151 % 256));
        const std::string text = encode_record(q).value();
        // Base64 turns 3 bytes into 4 characters: 1024 bytes become 1368, against a limit of 1365
        // + 400 = 1765, which leaves 397 for the other fields. An array of numbers would exceed
        // it.
        EXPECT_LE(text.size(), size * 4 / 3 + 400) << size;
        EXPECT_EQ(decode_queued_message(text).value().payload, q.payload) << size;
    }
}

TEST(RecordWriter, InflightWithEveryFieldSet) {
    InflightMessage m;
    // The quote must come out escaped, or it would end the JSON string early.
    m.client_id = "c\"1";
    m.packet_id = 65535;
    m.direction = InflightDirection::Inbound;
    m.phase = InflightPhase::AwaitingPubrel;
    m.topic = "t/\xc3\xa9";
    m.payload = {};
    m.qos = QoS::ExactlyOnce;
    m.retain = true;
    m.stored_at_secs = 10;
    m.message_expiry_interval = 5;
    // The largest 64-bit value must keep all its digits; passing through a double would round it
    // to 18446744073709551616.
    m.expires_at_secs = 18446744073709551615ull;
    // User properties may repeat a key, so they are stored as an array of pairs; an object would
    // lose one "k" or the order.
    m.user_properties = {{"k", "v\n"}, {"k", "\x01"}};
    m.content_type = "text/plain";
    m.response_topic = "r";
    m.correlation_data = Bytes{0, 255};
    m.payload_format_indicator = true;
    m.send_order = 7;
    m.queued_as = "1797526197000_3.json";
    EXPECT_EQ(encode_record(m).value(), R"({
  "client_id": "c\"1",
  "packet_id": 65535,
  "direction": "Inbound",
  "phase": "AwaitingPubrel",
  "topic": "t/é",
  "payload": [],
  "qos": "ExactlyOnce",
  "retain": true,
  "stored_at_secs": 10,
  "message_expiry_interval": 5,
  "expires_at_secs": 18446744073709551615,
  "user_properties": [
    [
      "k",
      "v\n"
    ],
    [
      "k",
      "\u0001"
    ]
  ],
  "content_type": "text/plain",
  "response_topic": "r",
  "correlation_data": [
    0,
    255
  ],
  "payload_format_indicator": true,
  "send_order": 7,
  "queued_as": "1797526197000_3.json"
})");
}

TEST(RecordWriter, SessionWithWillAndHashes) {
    auto s = ClientSession::create("c2", false, std::nullopt);
    WillMessage w;
    w.topic = "w";
    w.payload = codec::SharedBytes::copy_of(std::string_view("\x01"));
    w.qos = QoS::AtMostOnce;
    w.properties.will_delay_interval = 9;
    // An explicit false must stay distinct from an absent value, which is written as null.
    w.properties.payload_format_indicator = false;
    s.will_message = std::make_shared<const WillMessage>(w);
    // The delay appears twice in the record, inside the will's properties and at session level,
    // and each is set separately.
    s.will_delay_interval = 9;
    s.receive_maximum = 10;
    s.change_only_state.last_payload_hashes["t"] = 18446744073709551615ull;
    s.user_id = "u";
    // The record has no last_seen member; this value is what makes "connected" true.
    s.last_seen = kStillConnected;
    EXPECT_EQ(encode_record(s).value(), R"({
  "client_id": "c2",
  "persistent": false,
  "expiry_interval": null,
  "subscriptions": {},
  "will_message": {
    "topic": "w",
    "payload": [
      1
    ],
    "qos": "AtMostOnce",
    "retain": false,
    "properties": {
      "will_delay_interval": 9,
      "payload_format_indicator": false,
      "message_expiry_interval": null,
      "content_type": null,
      "response_topic": null,
      "correlation_data": null,
      "user_properties": []
    }
  },
  "will_delay_interval": 9,
  "receive_maximum": 10,
  "change_only_state": {
    "last_payload_hashes": {
      "t": 18446744073709551615
    }
  },
  "user_id": "u",
  "connected": true
})");
}

TEST(RecordWriter, TextThatIsNotUtf8IsRefused) {
    // In turn: a byte that UTF-8 never uses, a lead byte with its continuation missing, an encoded
    // surrogate (U+D800), and an overlong form of "/".
    for (std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        RetainedMessage r;
        r.topic = bad;
        EXPECT_FALSE(encode_record(r)) << bad;
    }
}

}  // namespace
}  // namespace quenlo::broker::storage
