// The connection task end to end over in-memory streams: what a client sees
// on the wire for CONNECT refusals, PUBLISH checks and the QoS flows, with a
// real router, memory storage and a small provider.

#include "broker/client_handler/client_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/router/bridge_hook.hpp"
#include "broker/storage/test_dir.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using test::make_publish;
using test::make_subscribe;
using test::TestBroker;
using test::TestClient;
using codec::ProtocolVersion;
using codec::QoS;
using codec::ReasonCode;

// One row of the refusal table. The test builds a valid CONNECT for client "c1", lets `connect`
// spoil it, and opens the broker with `config`, which may be empty. The last two members have
// defaults, so a row that needs neither can stop after `error`.
struct ConnectCase {
    std::string name;
    std::function<void(codec::ConnectPacket&)> connect;
    std::function<void(config::BrokerConfig&)> config;
    // The protocol form of the refusal, not of the request: it opens the test client and encodes
    // the decoded CONNACK again for the comparison. Level 6 is answered in the 5.0 form, level 2
    // in the 3.1.1 form.
    ProtocolVersion answer_form;
    // Empty has two meanings: together with `closed_without_connack` no packet may come at all; on
    // its own the test compares just the reason code, with BadAuthenticationMethod.
    std::vector<std::uint8_t> connack;  // the bytes the client receives
    std::string error;                   // what the connection ends with
    bool closed_without_connack = false;
    // Written over the finished packet, which is how a row sends a level such as 0x83 or 0x06
    // while the packet itself is encoded as 5.0.
    std::optional<std::uint8_t> level_byte;  // sent in place of the encoded protocol level
};

// Replaces the whole will with one of empty payload, QoS 0 and no retain flag. A row that wants
// another will field must set it after this call.
void with_will(codec::ConnectPacket& c, std::string topic) {
    c.will = codec::WillMessage{std::move(topic), {}, QoS::AtMostOnce, false, {}};
}

TEST(ClientHandlerTest, ConnectRefusalsOnTheWire) {
    // A 3.1.1 answer such as 20 02 00 01 is packet type, remaining length 2, flags and return
    // code. The 5.0 form adds a property length, hence 20 03 00 84 00. In the Reason String row,
    // 0x15 is the 21 characters of text, 0x18 is 24 (identifier 1, string length 2, text 21), and
    // 0x1B is 27 (flags, reason code, property length and those 24).
    const std::vector<ConnectCase> cases = {
        {"MQTT 3.1 client", [](auto& c) { c.protocol_level = 3; }, {}, ProtocolVersion::V311,
         {0x20, 0x02, 0x00, 0x01}, "Unsupported protocol version"},
        {"MQTT 3.1 bridge, level 0x83: the form of 3.1", [](auto&) {}, {}, ProtocolVersion::V311,
         {0x20, 0x02, 0x00, 0x01}, "Unsupported protocol version", false, 0x83},
        {"level 2", [](auto&) {}, {}, ProtocolVersion::V311, {0x20, 0x02, 0x00, 0x01}, "Unsupported protocol version",
         false, 0x02},
        {"level 6", [](auto&) {}, {}, ProtocolVersion::V5, {0x20, 0x03, 0x00, 0x84, 0x00},
         "Unsupported protocol version", false, 0x06},
        {"level 5 with the high bit", [](auto&) {}, {}, ProtocolVersion::V5, {0x20, 0x03, 0x00, 0x84, 0x00},
         "Unsupported protocol version", false, 0x85},
        {"invalid identifier, 5.0", [](auto& c) { c.client_id = "a/b"; }, {}, ProtocolVersion::V5,
         {0x20, 0x03, 0x00, 0x85, 0x00}, "Invalid client ID: a/b"},
        {"invalid identifier, 3.1.1 gets its return code",
         [](auto& c) {
             // Level 4 also makes the loop below encode the packet in the 3.1.1 form, so the same
             // bad identifier gets return code 0x02 in place of 0x85.
             c.protocol_level = 4;
             c.client_id = "a/b";
         },
         {}, ProtocolVersion::V311, {0x20, 0x02, 0x00, 0x02}, "Invalid client ID: a/b"},
        {"bad password, 5.0 with Reason String", [](auto& c) { c.username = "bad"; }, {}, ProtocolVersion::V5,
         {0x20, 0x1B, 0x00, 0x86, 0x18, 0x1F, 0x00, 0x15, 'A', 'u', 't', 'h', 'e', 'n', 't', 'i', 'c', 'a', 't', 'i',
          'o', 'n', ' ', 'f', 'a', 'i', 'l', 'e', 'd'},
         "Authentication failed"},
        {"bad password, no problem information",
         [](auto& c) {
             // The same refusal as the row above, but a Request Problem Information of 0 asks for
             // no Reason String, so the answer shrinks from 27 remaining bytes to 3.
             c.username = "bad";
             (void)c.properties.add_integer(codec::PropertyId::RequestProblemInformation, 0);
         },
         {}, ProtocolVersion::V5, {0x20, 0x03, 0x00, 0x86, 0x00}, "Authentication failed"},
        {"bad password, 3.1.1",
         [](auto& c) {
             // A 3.1.1 CONNACK has no properties, so the reason text reaches the connection's
             // result but not the client.
             c.protocol_level = 4;
             c.username = "bad";
         },
         {}, ProtocolVersion::V311, {0x20, 0x02, 0x00, 0x04}, "Authentication failed"},
        {"will QoS over the maximum", [](auto& c) { c.will = codec::WillMessage{"w", {}, QoS::ExactlyOnce, false, {}}; },
         [](auto& cfg) { cfg.maximum_qos = 1; }, ProtocolVersion::V5, {0x20, 0x03, 0x00, 0x9B, 0x00},
         "Protocol error: Will QoS exceeds server maximum"},
        {"identifier \".\"", [](auto& c) { c.client_id = "."; }, {}, ProtocolVersion::V5,
         {0x20, 0x03, 0x00, 0x85, 0x00}, "Invalid client ID: ."},
        {"identifier \"..\", 3.1.1",
         [](auto& c) {
             c.protocol_level = 4;
             c.client_id = "..";
         },
         {}, ProtocolVersion::V311, {0x20, 0x02, 0x00, 0x02}, "Invalid client ID: .."},
        {"will topic with a multi-level wildcard", [](auto& c) { with_will(c, "w/#"); }, {}, ProtocolVersion::V5,
         {0x20, 0x03, 0x00, 0x90, 0x00}, "Invalid topic name: w/#"},
        {"will topic \"+\"", [](auto& c) { with_will(c, "+"); }, {}, ProtocolVersion::V5,
         {0x20, 0x03, 0x00, 0x90, 0x00}, "Invalid topic name: +"},
        {"will topic \"#\", retained", [](auto& c) {
             with_will(c, "#");
             // Set after the helper, which assigns a new will with the flag off.
             c.will->retain = true;
         },
         {}, ProtocolVersion::V5, {0x20, 0x03, 0x00, 0x90, 0x00}, "Invalid topic name: #"},
        {"empty will topic", [](auto& c) { with_will(c, ""); }, {}, ProtocolVersion::V5,
         {0x20, 0x03, 0x00, 0x90, 0x00}, "Invalid topic name: "},
        {"will Response Topic with a wildcard",
         [](auto& c) {
             // The will topic itself is valid here, so the refusal can come from the Response
             // Topic alone; the expected error names "r/+".
             with_will(c, "w");
             c.will->properties.response_topic = "r/+";
         },
         {}, ProtocolVersion::V5, {0x20, 0x03, 0x00, 0x90, 0x00}, "Invalid topic name: r/+"},
        {"will topic with a wildcard, 3.1.1: closed without CONNACK",
         [](auto& c) {
             // The 3.1.1 return codes have none for a bad topic name, so the connection ends with
             // no answer where 5.0 sends 0x90.
             c.protocol_level = 4;
             with_will(c, "w/+");
         },
         {}, ProtocolVersion::V311, {}, "Invalid topic name: w/+", true},
        {"will topic the provider refuses", [](auto& c) { with_will(c, "deny/w"); }, {}, ProtocolVersion::V5,
         {0x20, 0x03, 0x00, 0x87, 0x00}, "Authentication failed"},
        {"will topic the provider refuses, 3.1.1",
         [](auto& c) {
             // The provider's refusal of a will topic is 0x05, not authorised, while the bad
             // password above is 0x04; 3.1.1 keeps the two apart.
             c.protocol_level = 4;
             with_will(c, "deny/w");
         },
         {}, ProtocolVersion::V311, {0x20, 0x02, 0x00, 0x05}, "Authentication failed"},
        {"will on a broker topic", [](auto& c) { with_will(c, "$SYS/broker/version"); }, {}, ProtocolVersion::V5,
         {0x20, 0x03, 0x00, 0x87, 0x00}, "Authentication failed"},
        {"enhanced authentication not offered",
         [](auto& c) { (void)c.properties.add_string(codec::PropertyId::AuthenticationMethod, "SCRAM-SHA-256"); },
         {}, ProtocolVersion::V5, {}, "Authentication failed"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh broker for each row makes the refused client its first connection, which is why
        // the outcome is read with `result(0)`.
        TestBroker broker(tc.config);
        auto client = broker.open(tc.answer_form);
        codec::ConnectPacket connect;
        connect.client_id = "c1";
        connect.keep_alive = 30;
        // Runs after the defaults are filled in, so a row can override the identifier or the
        // level.
        tc.connect(connect);
        std::vector<std::uint8_t> bytes;
        // Level 4 is encoded as 3.1.1 and any other level as 5.0. The level 3 row therefore goes
        // out in the 5.0 layout with its level byte changed below.
        ASSERT_TRUE(codec::encode(connect, connect.protocol_level == 4 ? ProtocolVersion::V311 : ProtocolVersion::V5,
                                  bytes));
        // Offset 8 counts the type byte, one byte of remaining length, two of name length and the
        // four letters "MQTT". It holds while the remaining length fits one byte, that is up to
        // 127, so the rows have to stay short.
        if (connect.protocol_level == 3) bytes[8] = 3;  // the level byte of "MQTT" + level
        // Comes after the level 3 patch, so a byte given by the row wins.
        if (tc.level_byte) bytes[8] = *tc.level_byte;
        client->send_bytes(bytes);
        if (tc.closed_without_connack) {
            // The answer has two layers: an empty outer value means nothing happened in time, and
            // an empty inner one means the connection closed with no packet.
            auto answer = client->receive();
            ASSERT_TRUE(answer.has_value()) << "the connection stays open";
            EXPECT_FALSE(*answer) << "a packet came: " << codec::to_string(**answer);
            auto end = broker.result(0);
            // Both parts matter: the connection task has ended, and it ended with an error, whose
            // text the next line reads.
            ASSERT_TRUE(end && !*end);
            EXPECT_EQ(end->error().to_string(), tc.error);
            continue;
        }
        auto ack = client->expect_a<codec::ConnackPacket>();
        if (!tc.connack.empty()) {
            std::vector<std::uint8_t> wire;
            // Encoding the decoded packet again lets a row be written as plain bytes and covers
            // flags, code and properties in one comparison.
            ASSERT_TRUE(codec::encode(ack, tc.answer_form, wire));
            EXPECT_EQ(wire, tc.connack);
        } else {
            // Reached by the enhanced authentication row, the one with no bytes that still expects
            // a CONNACK; its properties are left unchecked.
            EXPECT_EQ(ack.reason_code, ReasonCode::BadAuthenticationMethod);
        }
        EXPECT_TRUE(client->closed());
        auto end = broker.result(0);
        ASSERT_TRUE(end && !*end);
        EXPECT_EQ(end->error().to_string(), tc.error);
        // Read after the task's result is in, so the count is settled: a refused client must not
        // stay counted as connected.
        EXPECT_EQ(broker.ctx.stats->clients_connected.load(), 0u);
    }
}

// Stands in for the bridge manager and notes the topic of each message the router offers it. The
// router side and the test body can reach `topics` at the same time, so both go through the mutex.
struct RecordingBridges : router::BridgeHook {
    void handle_outgoing(const codec::PublishPacket& p, router::SlowSubscribers*) override {
        std::lock_guard lock(mutex);
        topics.push_back(p.topic.str());
    }
    // Returns a copy, so the caller can count in it without holding the lock.
    std::vector<std::string> offered() {
        std::lock_guard lock(mutex);
        return topics;
    }
    std::mutex mutex;
    std::vector<std::string> topics;
};

// Another broker's bridge, however it is known, gets the retain flag as
// published and is not where a message it published goes out over this
// broker's bridges. One that says it is a bridge (the 3.1.1 mark, the MQTT 5
// property) does not get its own messages back; one known only by one of this
// broker's bridge identifiers gets them, as any 3.1.1 subscriber does.
TEST(ClientHandlerTest, ABridgeIsServedAsOneHoweverItIsKnown) {
    struct Case {
        const char* name;
        const char* client_id;
        ProtocolVersion version;
        // 0x84 is level 4 with the high bit set, the mark by which a 3.1.1 peer says it is a
        // bridge.
        std::optional<std::uint8_t> level_byte;
        bool bridge_property;
        // The expected count of "t/own" back at its publisher: one if true, none if false.
        bool own_back;
        bool retain_kept;
        // Speaks of the peer's own "t/own". The message from the plain client "other" is expected
        // at the bridges in every row.
        bool offered_to_bridges;
    };
    const Case cases[] = {
        {"plain 3.1.1 client", "sensor", ProtocolVersion::V311, std::nullopt, false, true, false, true},
        {"3.1.1 bridge with the mark, level 0x84", "c_bridge", ProtocolVersion::V311, 0x84, false, false, true, false},
        {"MQTT 5 bridge with the property", "d_bridge", ProtocolVersion::V5, std::nullopt, true, false, true, false},
        {"3.1.1 bridge with this broker's bridge identifier", "vantrel_bridge", ProtocolVersion::V311, std::nullopt,
         false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row runs with the same configured bridge, so the rows differ in what the peer
        // sends and not in the broker's setup. Only the last row uses that bridge's identifier.
        TestBroker broker([](config::BrokerConfig& cfg) {
            config::BridgeConfig own;
            own.client_id = "vantrel_bridge";
            cfg.bridges = {own};
        });
        // Shared with the router, so the test can still read the record after handing it over. It
        // is set before a client connects, so no message can pass by it.
        auto bridges = std::make_shared<RecordingBridges>();
        broker.ctx.router->set_bridge_manager(bridges);

        auto peer = broker.open(c.version);
        codec::ConnectPacket connect;
        connect.protocol_level = codec::version_level(c.version);
        connect.client_id = c.client_id;
        connect.keep_alive = 60;
        if (c.bridge_property) connect.properties.add_user_property("bridge", "to-here");
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(codec::encode(connect, c.version, bytes));
        // The level is byte 8, as in the refusal test. The packet is otherwise an ordinary 3.1.1
        // CONNECT.
        if (c.level_byte) bytes[8] = *c.level_byte;
        peer->send_bytes(bytes);
        const auto ack = peer->expect_a<codec::ConnackPacket>();
        ASSERT_EQ(ack.reason_code, ReasonCode::Success);
        // QoS 1 gives each delivery a packet identifier, which the acknowledgement in the loop
        // below depends on.
        peer->send(make_subscribe(1, "t/#", QoS::AtLeastOnce));
        peer->expect_a<codec::SubackPacket>();

        // Published before the other client's message, so an echo would normally arrive ahead of
        // "t/kept". Its PUBACK is not awaited here; the loop skips it like any packet that is not
        // a PUBLISH.
        peer->send(make_publish("t/own", QoS::AtLeastOnce, 2, "mine"));
        auto other = broker.connected("other");
        // Retained, and sent to a subscription that already exists: a plain subscriber sees the
        // flag cleared on such a message, a bridge sees it as published.
        other->send(make_publish("t/kept", QoS::AtLeastOnce, 1, "state", true));
        other->expect_a<codec::PubackPacket>();

        std::vector<codec::PublishPacket> got;
        for (;;) {
            auto p = peer->expect();
            if (auto* publish = std::get_if<codec::PublishPacket>(&p)) {
                got.push_back(*publish);
                peer->send(codec::PubackPacket{*publish->packet_id});
                // "t/kept" is expected in every row, so it marks the end of the wait even where no
                // echo comes.
                if (publish->topic.view() == "t/kept") break;
            }
        }
        // Stopping at "t/kept" alone could overlook a late echo and pass a row that expects none,
        // so the reading goes on until 200 ms bring nothing.
        while (auto more = peer->receive(200ms)) {  // an echo behind what it was waiting for
            ASSERT_TRUE(*more);
            if (auto* publish = std::get_if<codec::PublishPacket>(&**more)) got.push_back(*publish);
        }
        const auto own = std::ranges::count_if(got, [](const auto& p) { return p.topic.view() == "t/own"; });
        EXPECT_EQ(own, c.own_back ? 1 : 0);
        const auto kept = std::ranges::find_if(got, [](const auto& p) { return p.topic.view() == "t/kept"; });
        // Has to be an ASSERT, because the next line reads through the iterator.
        ASSERT_NE(kept, got.end());
        EXPECT_EQ(kept->retain, c.retain_kept);
        const auto offered = bridges->offered();
        EXPECT_EQ(std::ranges::count(offered, "t/own"), c.offered_to_bridges ? 1 : 0);
        // The control: one offer in each row shows the hook is in use, so a zero for "t/own" means
        // the message was held back from the bridges.
        EXPECT_EQ(std::ranges::count(offered, "t/kept"), 1);
    }
}

// A bridge's will that tells its state on the broker's own topics (what a
// mosquitto bridge leaves by default) is left out; no client writes there, so
// another client's CONNECT with such a will is refused.
TEST(ClientHandlerTest, ABridgeWillOnTheBrokersTopicsIsLeftOutNotRefused) {
    struct Case {
        const char* name;
        std::uint8_t level_byte;
        ReasonCode answer;
    };
    // The two rows send the same packet apart from the level byte, so the mark alone decides
    // between leaving the will out and refusing the client.
    const Case cases[] = {
        {"3.1.1 bridge with the mark", 0x84, ReasonCode::Success},
        {"plain 3.1.1 client", 0x04, ReasonCode::NotAuthorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestBroker broker;
        auto watcher = broker.connected("watcher");
        // A plain "#" does not match topics that begin with "$", so the watcher has to name this
        // branch to see a will published there.
        watcher->send(make_subscribe(1, "$SYS/broker/connection/#", QoS::AtLeastOnce));
        watcher->expect_a<codec::SubackPacket>();

        auto client = broker.open(ProtocolVersion::V311);
        codec::ConnectPacket connect;
        connect.protocol_level = 4;
        connect.client_id = "host.to-here";
        connect.keep_alive = 60;
        connect.will = codec::WillMessage{"$SYS/broker/connection/host.to-here/state",
                                          codec::SharedBytes::copy_of(std::string_view("0")), QoS::AtLeastOnce, true,
                                          {}};
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(codec::encode(connect, ProtocolVersion::V311, bytes));
        // Both rows write the byte; 0x04 is what the encoder put there already.
        bytes[8] = c.level_byte;
        client->send_bytes(bytes);
        EXPECT_EQ(client->expect_a<codec::ConnackPacket>().reason_code, c.answer);
        client->close();  // dropped without DISCONNECT: a will would go out now
        // For the bridge this shows the will was dropped and not just delayed by the accepted
        // CONNECT; for the plain client, that a refused CONNECT leaves no will behind.
        EXPECT_FALSE(watcher->receive(300ms)) << "nothing is published on the broker's topics";
    }
}

TEST(ClientHandlerTest, FirstPacketMustBeConnect) {
    TestBroker broker;
    // `open` leaves the CONNECT to the test, unlike `connected`, so the PINGREQ is the first
    // packet the handler sees.
    auto client = broker.open();
    client->send(codec::PingreqPacket{});
    EXPECT_TRUE(client->closed());
    auto end = broker.result(0);
    ASSERT_TRUE(end && !*end);
    EXPECT_EQ(end->error().to_string(), "Protocol error: Expected CONNECT packet");
}

TEST(ClientHandlerTest, APacketOnlyAServerSendsEndsTheConnection) {
    // The acknowledgements carry an identifier and a code so that they are complete packets; what
    // ends the connection is then their direction and not a decoding error.
    codec::SubackPacket suback;
    suback.packet_id = 1;
    suback.reason_codes = {ReasonCode::Success};
    codec::UnsubackPacket unsuback;
    unsuback.packet_id = 2;
    unsuback.reason_codes = {ReasonCode::Success};
    const std::vector<std::pair<std::string, codec::Packet>> packets = {
        {"CONNACK", codec::ConnackPacket{false, ReasonCode::Success, {}}},
        {"SUBACK", suback},
        {"UNSUBACK", unsuback},
        {"PINGRESP", codec::PingrespPacket{}},
    };
    for (const ProtocolVersion version : {ProtocolVersion::V5, ProtocolVersion::V311}) {
        for (const auto& [name, packet] : packets) {
            SCOPED_TRACE(name + (version == ProtocolVersion::V5 ? " 5.0" : " 3.1.1"));
            TestBroker broker;
            auto client = broker.connected("c", version);
            client->send(packet);
            // A server can send DISCONNECT in 5.0 but not in 3.1.1, where the closed connection is
            // all the client sees.
            if (version == ProtocolVersion::V5) {
                EXPECT_EQ(client->expect(), codec::Packet(codec::DisconnectPacket{ReasonCode::ProtocolError, {}}));
            }
            EXPECT_TRUE(client->closed());
            auto end = broker.result(0);
            ASSERT_TRUE(end && !*end);
            EXPECT_EQ(end->error().kind(), ErrorKind::ProtocolError);
        }
    }
}

// A client that sends nothing, or only part of its CONNECT, is closed at the
// connect deadline; one that connected in time is left alone once it passes.
TEST(ClientHandlerTest, ConnectDeadlineEndsOnlyUnfinishedConnects) {
    TestBroker broker;
    // Changed before the first connection opens, so all three start with the short deadline.
    broker.ctx.connect_timeout = 200ms;
    auto silent = broker.open();
    auto partial = broker.open();
    // The bytes are type 0x10, remaining length 0x20, a name length of 4 and half of the name. The
    // handler has begun a packet, yet its deadline must still count from the start of the
    // connection.
    partial->send_bytes({0x10, 0x20, 0x00, 0x04, 'M', 'Q'});  // 32 bytes announced, 4 sent
    auto in_time = broker.connected("in-time");

    // Results are numbered in the order the connections were opened: 0 is the silent one, 1 the
    // partial one, and 2 the one that connected.
    for (std::size_t n : {0u, 1u}) {
        auto end = broker.result(n);
        ASSERT_TRUE(end && !*end) << n;
        EXPECT_EQ(end->error().kind(), ErrorKind::Timeout) << n;
    }
    EXPECT_TRUE(silent->closed());
    EXPECT_TRUE(partial->closed());

    // The two timeouts above have already used up about 200 ms, so this pause carries the third
    // connection past its own 200 ms as well.
    std::this_thread::sleep_for(150ms);  // well past the deadline the connection started with
    in_time->send(codec::PingreqPacket{});
    EXPECT_TRUE(std::holds_alternative<codec::PingrespPacket>(in_time->expect()));
    // A wait of 0 ms asks whether the task has ended without giving it time to: no result means it
    // is still running.
    EXPECT_FALSE(broker.result(2, 0ms));
}

// What the publisher gets back, and whether a subscriber of "#" receives it.
struct PublishCase {
    std::string name;
    std::function<void(config::BrokerConfig&)> config;
    codec::PublishPacket publish;
    std::optional<codec::Packet> answer;   // none: no answer
    // Also false for a QoS 2 message that was accepted, since the test sends no PUBREL and the
    // message is routed at that point.
    bool routed;
    // The loop reads just whether this is set. The reason is compared through `answer`, so a row
    // needs the DISCONNECT packet there too.
    std::optional<ReasonCode> disconnect;  // the connection ends with DISCONNECT(reason)
};

// Keeps the topic next to the alias, so a row built with it can be refused for the alias value
// alone.
codec::PublishPacket with_alias(codec::PublishPacket p, std::uint32_t alias) {
    (void)p.properties.add_integer(codec::PropertyId::TopicAlias, alias);
    return p;
}

TEST(ClientHandlerTest, InboundPublishChecksAndTheirAnswers) {
    // Three bytes: the payload "1234" is one over and gets QuotaExceeded, while an empty retained
    // payload deletes the topic's message and passes.
    auto limited_retained = [](config::BrokerConfig& c) { c.max_retained_message_size = 3; };
    auto qos1_max = [](config::BrokerConfig& c) { c.maximum_qos = 1; };
    auto no_pr = [](codec::Packet p) {
        // Reason Strings are checked by the publish rules' own tests.
        std::visit([](auto& x) {
            // The `requires` test lets one visitor take every packet type, since packets without
            // properties would not compile otherwise.
            if constexpr (requires { x.properties; }) x.properties = {};
        }, p);
        return p;
    };
    // The identifiers differ from row to row so that an answer can be told from another row's. A
    // refusal shows in the acknowledgement's reason code at QoS 1 and 2; at QoS 0 there is no
    // packet to carry it.
    const std::vector<PublishCase> cases = {
        {"QoS 0", {}, make_publish("a/b", QoS::AtMostOnce), std::nullopt, true, std::nullopt},
        {"QoS 1", {}, make_publish("a/b", QoS::AtLeastOnce, 3), codec::PubackPacket{3}, true, std::nullopt},
        {"QoS 2 waits for PUBREL",
         {},
         make_publish("a/b", QoS::ExactlyOnce, 4),
         codec::PubrecPacket{4},
         false,
         std::nullopt},
        {"not authorised, QoS 1",
         {},
         make_publish("deny/x", QoS::AtLeastOnce, 5),
         codec::PubackPacket{5, ReasonCode::NotAuthorized, {}},
         false,
         std::nullopt},
        {"not authorised, QoS 2",
         {},
         make_publish("deny/x", QoS::ExactlyOnce, 6),
         codec::PubrecPacket{6, ReasonCode::NotAuthorized, {}},
         false,
         std::nullopt},
        {"not authorised, QoS 0: silence",
         {},
         make_publish("deny/x", QoS::AtMostOnce),
         std::nullopt,
         false,
         std::nullopt},
        {"QoS over the maximum", qos1_max, make_publish("a/b", QoS::ExactlyOnce, 7),
         codec::PubrecPacket{7, ReasonCode::QoSNotSupported, {}}, false, std::nullopt},
        {"retained too large", limited_retained, make_publish("a/b", QoS::AtLeastOnce, 8, "1234", true),
         codec::PubackPacket{8, ReasonCode::QuotaExceeded, {}}, false, std::nullopt},
        {"retained deletion is never limited", limited_retained, make_publish("a/b", QoS::AtLeastOnce, 9, "", true),
         codec::PubackPacket{9}, true, std::nullopt},
        {"a broker topic, QoS 1",
         {},
         make_publish("$SYS/broker/version", QoS::AtLeastOnce, 12, "evil", true),
         codec::PubackPacket{12, ReasonCode::NotAuthorized, {}},
         false,
         std::nullopt},
        {"a broker topic, QoS 2",
         {},
         make_publish("$SYS/x", QoS::ExactlyOnce, 13),
         codec::PubrecPacket{13, ReasonCode::NotAuthorized, {}},
         false,
         std::nullopt},
        {"a provider that has to be awaited",
         {},
         make_publish("wait/x", QoS::AtLeastOnce, 14),
         codec::PubackPacket{14},
         true,
         std::nullopt},
        {"a provider that has to be awaited refuses",
         {},
         make_publish("wait/deny/x", QoS::AtLeastOnce, 15),
         codec::PubackPacket{15, ReasonCode::NotAuthorized, {}},
         false,
         std::nullopt},
        {"wildcard in topic", {}, make_publish("a/+", QoS::AtLeastOnce, 10), std::nullopt, false, std::nullopt},
        {"empty topic without alias", {}, make_publish("", QoS::AtMostOnce), std::nullopt, false, std::nullopt},
        {"alias above the maximum", [](auto& c) { c.topic_alias_maximum = 5; },
         with_alias(make_publish("a/b", QoS::AtMostOnce), 6), std::nullopt, false, std::nullopt},
        {"retain while announced unavailable", [](auto& c) { c.retain_available = false; },
         make_publish("a/b", QoS::AtLeastOnce, 11, "x", true),
         codec::DisconnectPacket{ReasonCode::RetainNotSupported, {}}, false, ReasonCode::RetainNotSupported},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestBroker broker(tc.config);
        auto sub = broker.connected("sub");
        sub->send(make_subscribe(1, "#", QoS::AtMostOnce));
        sub->expect_a<codec::SubackPacket>();
        // "#" leaves out topics that begin with "$". Without this second subscription the broker
        // topic rows would see no delivery even if the message were routed.
        sub->send(make_subscribe(2, "$SYS/#", QoS::AtMostOnce));
        sub->expect_a<codec::SubackPacket>();
        auto pub = broker.connected("pub");
        pub->send(tc.publish);
        // Three rows are recognised by their names, so renaming one of them means changing it here
        // too; otherwise the test expects that connection to go on.
        const bool ends = tc.name == "wildcard in topic" || tc.name == "empty topic without alias" ||
                          tc.name == "alias above the maximum" || tc.disconnect.has_value();
        if (tc.answer) {
            // Read before the ping below, because the client takes packets in the order they come.
            EXPECT_EQ(no_pr(pub->expect()), *tc.answer);
        }
        if (ends) {
            EXPECT_TRUE(pub->closed()) << "a malformed PUBLISH ends the connection";
        } else {
            // The ping also proves silence: had the broker answered a refused QoS 0 message, that
            // packet would arrive here in place of the PINGRESP.
            pub->send(codec::PingreqPacket{});
            EXPECT_TRUE(std::holds_alternative<codec::PingrespPacket>(pub->expect())) << "connection goes on";
        }
        // A delivery gets two seconds to arrive. Its absence can only be shown by waiting, so that
        // wait is kept to 200 ms.
        auto delivered = sub->receive(tc.routed ? 2000ms : 200ms);
        EXPECT_EQ(delivered.has_value(), tc.routed);
        // A refused retained message must not be stored either, or a later subscriber would
        // receive what the publisher was told was refused.
        if (tc.publish.retain && !tc.routed) {
            EXPECT_EQ(broker.ctx.router->retained_count(), 0u);
        }
    }
}

// Packets that arrive together are handled in one pass, most without a wait;
// one that has to wait (an awaited provider, a retained message's write, a
// QoS 2 message's record) hands the rest of the pass on, and the answers and
// deliveries still come in the order the packets came.
TEST(ClientHandlerTest, PacketsThatArriveTogetherAreAnsweredInOrderWhicheverOfThemWait) {
    TestBroker broker;  // with storage: retained and QoS 2 messages are written
    auto sub = broker.connected("sub");
    sub->send(make_subscribe(1, "#", QoS::AtMostOnce));
    sub->expect_a<codec::SubackPacket>();
    auto pub = broker.connected("pub");

    // The packets that have to wait (2, 4 and 5) stand between ones that need not, so a later
    // answer that overtakes a waiting one shows up as a wrong order.
    const std::vector<codec::Packet> sent = {
        make_publish("a/1", QoS::AtLeastOnce, 1), make_publish("wait/2", QoS::AtLeastOnce, 2),
        make_publish("a/3", QoS::AtLeastOnce, 3), make_publish("r/4", QoS::AtLeastOnce, 4, "kept", true),
        make_publish("a/5", QoS::ExactlyOnce, 5), codec::PingreqPacket{},
        make_publish("a/6", QoS::AtMostOnce),
    };
    std::vector<std::uint8_t> bytes;
    // Each call appends to the same buffer, so one send delivers all seven packets together.
    for (const auto& p : sent) ASSERT_TRUE(codec::encode(p, ProtocolVersion::V5, bytes));
    pub->send_bytes(std::move(bytes));

    // Six answers for seven packets: the closing QoS 0 message gets none.
    const std::vector<codec::Packet> answers = {codec::PubackPacket{1}, codec::PubackPacket{2},
                                                codec::PubackPacket{3}, codec::PubackPacket{4},
                                                codec::PubrecPacket{5}, codec::PingrespPacket{}};
    for (const auto& answer : answers) EXPECT_EQ(pub->expect(), answer);
    // Sent once the whole batch has been answered, which places the QoS 2 message's routing after
    // "a/6".
    pub->send(codec::PubrelPacket{5});
    EXPECT_EQ(pub->expect(), codec::Packet(codec::PubcompPacket{5}));
    std::vector<std::string> topics;
    // The long wait applies until six topics are in; after that 150 ms is enough to catch one
    // delivered twice.
    while (auto got = sub->receive(topics.size() < 6 ? 2000ms : 150ms)) {
        ASSERT_TRUE(*got);
        topics.push_back(std::get<codec::PublishPacket>(**got).topic.str());
    }
    // The QoS 2 message is routed at its PUBREL, after the QoS 0 one.
    EXPECT_EQ(topics, (std::vector<std::string>{"a/1", "wait/2", "a/3", "r/4", "a/6", "a/5"}));
}

TEST(ClientHandlerTest, ReceiveMaximumOverrunDisconnectsWith0x93) {
    TestBroker broker([](auto& c) { c.server_receive_maximum = 2; });
    auto pub = broker.connected("pub");
    // Neither QoS 2 message gets its PUBREL, so both stay open and fill the limit of 2.
    pub->send(make_publish("a", QoS::ExactlyOnce, 1));
    pub->send(make_publish("a", QoS::ExactlyOnce, 2));
    EXPECT_EQ(pub->expect(), codec::Packet(codec::PubrecPacket{1}));
    EXPECT_EQ(pub->expect(), codec::Packet(codec::PubrecPacket{2}));
    pub->send(make_publish("a", QoS::AtMostOnce));  // QoS 0 is not counted
    // The third open message, one over the limit of 2. The QoS 0 message just before it gets no
    // answer, so the next packet read must be the DISCONNECT.
    pub->send(make_publish("a", QoS::AtLeastOnce, 3));
    EXPECT_EQ(pub->expect(), codec::Packet(codec::DisconnectPacket{ReasonCode::ReceiveMaximumExceeded, {}}));
    EXPECT_TRUE(pub->closed());
}

TEST(ClientHandlerTest, InboundQos2IsDeliveredOnceAtPubrel) {
    TestBroker broker;
    auto sub = broker.connected("sub");
    sub->send(make_subscribe(1, "q/#", QoS::AtMostOnce));
    sub->expect_a<codec::SubackPacket>();
    auto pub = broker.connected("pub");

    // Narrated exchange: each step, what the publisher gets, and how many
    // messages the subscriber has after it.
    struct Step {
        codec::Packet send;
        codec::Packet answer;
        // The number that arrives during this step, not a running total: the loop counts from zero
        // again each time. Over the five steps the subscriber gets one message.
        int delivered;
    };
    // The repeated PUBLISH gets its PUBREC again but adds no second message. The first PUBREL uses
    // the identifier up, so the second one is answered like 77, which was never in use.
    const std::vector<Step> steps = {
        {make_publish("q/1", QoS::ExactlyOnce, 1), codec::PubrecPacket{1}, 0},
        {make_publish("q/1", QoS::ExactlyOnce, 1), codec::PubrecPacket{1}, 0},  // duplicate before PUBREL
        {codec::PubrelPacket{1}, codec::PubcompPacket{1}, 1},
        {codec::PubrelPacket{1}, codec::PubcompPacket{1, ReasonCode::PacketIdentifierNotFound, {}}, 0},
        {codec::PubrelPacket{77}, codec::PubcompPacket{77, ReasonCode::PacketIdentifierNotFound, {}}, 0},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        pub->send(steps[i].send);
        EXPECT_EQ(pub->expect(), steps[i].answer);
        // While a message is still due the wait is two seconds; once the count is reached it drops
        // to 150 ms, so a surplus delivery is counted as well.
        int got = 0;
        while (sub->receive(steps[i].delivered > got ? 2000ms : 150ms)) ++got;
        EXPECT_EQ(got, steps[i].delivered);
    }
}

TEST(ClientHandlerTest, OutboundQos2FlowAndReceiveMaximum) {
    // Set up ahead of the broker and at Debug level, so the line about the held message is in it
    // when the test looks.
    log::Capture capture(log::Level::Debug);
    TestBroker broker;
    // A Receive Maximum of 1 lets the client have one unfinished message at a time, so the second
    // depends on the first one's exchange being complete.
    auto sub = broker.connected("sub", ProtocolVersion::V5, [](auto& c) {
        (void)c.properties.add_integer(codec::PropertyId::ReceiveMaximum, 1);
    });
    sub->send(make_subscribe(1, "o/#", QoS::ExactlyOnce));
    sub->expect_a<codec::SubackPacket>();
    auto pub = broker.connected("pub");
    pub->send(make_publish("o/1", QoS::AtLeastOnce, 1, "first"));
    pub->send(make_publish("o/2", QoS::AtLeastOnce, 2, "second"));

    auto first = sub->expect_a<codec::PublishPacket>();
    EXPECT_EQ(first.payload.view(), "first");
    EXPECT_FALSE(sub->receive(200ms)) << "Receive Maximum 1: the second waits";
    // The silence above could also mean the second message was lost. The log line shows it was
    // held back, with one message in flight against a limit of one.
    const bool held = std::ranges::any_of(capture.events(), [](const log::Event& e) {
        return e.message == "Message queued due to receive maximum limit" && e.rendered().find("inflight=1 max=1") != std::string::npos;
    });
    EXPECT_TRUE(held);
    sub->send(codec::PubrecPacket{*first.packet_id});
    // The PUBREL carries the same identifier, and the exchange still occupies the quota until the
    // client's PUBCOMP.
    EXPECT_EQ(sub->expect(), codec::Packet(codec::PubrelPacket{*first.packet_id}));
    EXPECT_FALSE(sub->receive(200ms)) << "quota is freed by PUBCOMP, not PUBREC";
    sub->send(codec::PubcompPacket{*first.packet_id});
    auto second = sub->expect_a<codec::PublishPacket>();
    EXPECT_EQ(second.payload.view(), "second");
    EXPECT_NE(second.packet_id, first.packet_id) << "a fresh identifier";
    // Acknowledgements for unknown identifiers change nothing and get no answer.
    sub->send(codec::PubackPacket{999});
    sub->send(codec::PubcompPacket{998});
    // An answer, or a further message let through by a wrongly freed quota, would show up here.
    EXPECT_FALSE(sub->receive(200ms));
}

TEST(ClientHandlerTest, TakeOverEndsTheOlderConnectionWithoutRemovingTheNewSession) {
    TestBroker broker;
    // An expiry of 0 makes this session end with its connection, so its clean-up is the kind that
    // removes a session record. The second connection uses the same identifier, and so the same
    // record.
    auto first = broker.connected("same", ProtocolVersion::V5, [](auto& c) {
        c.clean_start = false;
        (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, 0);
    });
    auto second = broker.connected("same", ProtocolVersion::V5, [](auto& c) {
        (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, 300);
    });
    EXPECT_TRUE(first->closed());
    // Waiting for the older task to finish matters for the storage check below: read any earlier,
    // the record could still be there because the clean-up had not run.
    auto end = broker.result(0);
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end) << "a take-over is a normal end";
    auto stored = broker.rt.block_on(broker.ctx.storage->get_session("same"));
    // Two layers again: the read succeeded, and it found a record.
    ASSERT_TRUE(stored && stored->has_value()) << "the older connection's clean-up left the new session alone";
    // 300 is the second connection's value, so the record is the new session's and not a leftover
    // of the first, which had 0.
    EXPECT_EQ((*stored)->expiry_interval, 300u);
    second->send(codec::PingreqPacket{});
    EXPECT_TRUE(std::holds_alternative<codec::PingrespPacket>(second->expect()));
}

TEST(ClientHandlerTest, ASessionThatEndsWithItsConnectionIsGoneOnceItCloses) {
    TestBroker broker;
    auto client = broker.connected("brief", ProtocolVersion::V5, [](auto& c) {
        c.clean_start = false;
        (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, 0);
    });
    // Shows that a record existed, so that finding none at the end means it was removed and not
    // that it was never written.
    auto connected = broker.rt.block_on(broker.ctx.storage->get_session("brief"));
    ASSERT_TRUE(connected && connected->has_value()) << "stored while the client is connected";
    client->send(codec::DisconnectPacket{ReasonCode::Success, {}});
    EXPECT_TRUE(client->closed());
    // The client can see the connection close before the handler's clean-up is through; the result
    // is what the storage read has to wait for.
    auto end = broker.result(0);
    ASSERT_TRUE(end) << "the connection ended";
    auto left = broker.rt.block_on(broker.ctx.storage->get_session("brief"));
    // Kept apart from the next check so that a failed read is not taken for an absent record.
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->has_value()) << "no record outlives a session that ends with its connection";
}

TEST(ClientHandlerTest, PersistentSessionReceivesWhatWasPublishedWhileAway) {
    TestBroker broker;
    // Used for both connects: the first creates a session that lasts 600 seconds, the second has
    // to ask for it with clean start off.
    auto persistent = [](codec::ConnectPacket& c) {
        c.clean_start = false;
        (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, 600);
    };
    {
        auto sub = broker.connected("keeper", ProtocolVersion::V5, persistent);
        sub->send(make_subscribe(1, "away/#", QoS::AtLeastOnce));
        sub->expect_a<codec::SubackPacket>();
        sub->send(codec::DisconnectPacket{});
        EXPECT_TRUE(sub->closed());
    }
    // Makes sure the subscriber is gone before the first publish, so the three messages take the
    // path for an absent client.
    ASSERT_TRUE(broker.result(0));
    auto pub = broker.connected("pub");
    for (std::uint16_t i = 1; i <= 3; ++i) {
        pub->send(make_publish("away/x", QoS::AtLeastOnce, i, "m" + std::to_string(i)));
        EXPECT_EQ(pub->expect(), codec::Packet(codec::PubackPacket{i}));
    }
    // Connected by hand, because the test needs the CONNACK itself to check the session flag.
    auto back = broker.open();
    codec::ConnectPacket connect;
    connect.client_id = "keeper";
    connect.keep_alive = 60;
    persistent(connect);
    back->send(connect);
    auto ack = back->expect_a<codec::ConnackPacket>();
    EXPECT_TRUE(ack.session_present);
    // The client does not subscribe again: the subscription and the three messages come from the
    // kept session, in publishing order.
    for (int i = 1; i <= 3; ++i) {
        auto m = back->expect_a<codec::PublishPacket>();
        EXPECT_EQ(m.payload.view(), "m" + std::to_string(i));
        EXPECT_EQ(m.qos, QoS::AtLeastOnce);
        back->send(codec::PubackPacket{*m.packet_id});
    }
}

// A lasting session whose client takes one QoS 1 or 2 message at a time, so
// that a connection holds undelivered messages when it ends.
void persistent_one_at_a_time(codec::ConnectPacket& c) {
    // Clean start would discard the stored session when the client returns, and without the expiry
    // interval it would end with the connection; a return needs both.
    c.clean_start = false;
    (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, 600);
    (void)c.properties.add_integer(codec::PropertyId::ReceiveMaximum, 1);
}

// A persistent subscriber leaves and comes back while a publisher streams to
// it: what it had taken but not delivered (one in flight, the rest in its
// channel), what the router queued while it was away and what it routed while
// the subscriber reconnected must all come back, in publishing order.
TEST(ClientHandlerTest, ASessionThatEndsMidStreamGetsEverythingBackInOrder) {
    // The subscriber leaves after 150 messages and returns after 300. The loop index doubles as
    // packet identifier, so the count has to stay within 16 bits.
    constexpr int kMessages = 600;
    for (const bool files : {false, true}) {
        SCOPED_TRACE(files ? "file storage" : "memory storage");
        // Declared before the broker, so it is destroyed after it and the directory outlasts the
        // storage that writes there.
        storage::testing::TestDir dir;
        // An empty path selects memory storage. The arguments before it turn storage on and ask
        // for three threads, so that routing and the reconnect can overlap.
        TestBroker broker({}, true, 3, files ? dir.path() : std::filesystem::path());
        auto sub = broker.connected("keeper", ProtocolVersion::V5, persistent_one_at_a_time);
        sub->send(make_subscribe(1, "stream/#", QoS::AtLeastOnce));
        sub->expect_a<codec::SubackPacket>();
        auto pub = broker.connected("pub");
        // Declared outside the loop because the returning client is created halfway through and
        // read after it.
        std::unique_ptr<TestClient> back;
        // Pipelined, so the publisher is still routing while the subscriber leaves and returns.
        for (int i = 1; i <= kMessages; ++i) {
            pub->send(make_publish("stream/x", QoS::AtLeastOnce, static_cast<std::uint16_t>(i), std::to_string(i)));
            if (i == kMessages / 4) sub->send(codec::DisconnectPacket{});
            if (i == kMessages / 2) {
                // Without this wait the return could overtake the departure and become a
                // take-over, which has a test of its own.
                ASSERT_TRUE(broker.result(0));  // gone, not taken over
                back = broker.connected("keeper", ProtocolVersion::V5, persistent_one_at_a_time);
            }
        }
        for (int i = 1; i <= kMessages; ++i) pub->expect_a<codec::PubackPacket>();

        std::vector<int> got;
        while (got.size() < static_cast<std::size_t>(kMessages)) {
            auto r = back->receive(1000ms);
            // Ends on a second of silence as well as on a closed connection; the checks after the
            // loop then show what did not arrive.
            if (!r || !*r) break;
            auto* m = std::get_if<codec::PublishPacket>(&**r);
            ASSERT_NE(m, nullptr) << codec::to_string(**r);
            got.push_back(std::stoi(std::string(m->payload.view())));
            // With a Receive Maximum of 1 the next message comes only after this acknowledgement.
            back->send(codec::PubackPacket{*m->packet_id});
        }
        // The first ones were delivered before the end; the rest follow without gap or swap.
        ASSERT_FALSE(got.empty());
        // The first number is left open, but from there each must be one more than the last: after
        // 41 only 42 will do. Together with the final check for 600 this catches a loss, a repeat
        // and a swap.
        for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], got[i - 1] + 1) << "after " << got[i - 1];
        EXPECT_EQ(got.back(), kMessages);
    }
}

// A client that comes back before its old connection ended takes the session
// over, with what the old connection had taken but not delivered.
TEST(ClientHandlerTest, ATakeOverGetsWhatTheOlderConnectionHadNotDelivered) {
    TestBroker broker;
    auto old = broker.connected("roamer", ProtocolVersion::V5, persistent_one_at_a_time);
    old->send(make_subscribe(1, "t/#", QoS::AtLeastOnce));
    old->expect_a<codec::SubackPacket>();
    auto pub = broker.connected("pub");
    for (std::uint16_t i = 1; i <= 5; ++i) {
        pub->send(make_publish("t/x", QoS::AtLeastOnce, i, std::to_string(i)));
        // Waiting for each PUBACK means all five messages are with the broker before the take-over
        // starts.
        pub->expect_a<codec::PubackPacket>();
    }
    // Read but not acknowledged, so message 1 stays in flight and 2 to 5 are held behind the
    // Receive Maximum of 1.
    EXPECT_EQ(old->expect_a<codec::PublishPacket>().payload.view(), "1") << "the rest wait for quota";
    auto back = broker.connected("roamer", ProtocolVersion::V5, persistent_one_at_a_time);
    EXPECT_TRUE(old->closed());
    std::vector<std::string> got;
    while (auto r = back->receive(500ms)) {
        if (!*r) break;
        auto* m = std::get_if<codec::PublishPacket>(&**r);
        // Packets other than PUBLISH are passed over; the test is about the messages and their
        // order.
        if (!m) continue;
        got.emplace_back(m->payload.view());
        back->send(codec::PubackPacket{*m->packet_id});
    }
    // "1" is in the list again because the older connection never acknowledged it; it has to come
    // first, ahead of those that were waiting.
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

// A QoS 2 exchange cut off at each of its steps goes on from its record when
// the session comes back: a received message waits for the PUBREL of the
// publisher's next connection and is delivered once; a sent one is sent again
// (DUP) before its PUBREC, and only its PUBREL after it; nothing is left
// after the PUBCOMP.
TEST(ClientHandlerTest, AQos2ExchangeCutOffGoesOnFromItsRecord) {
    for (const bool files : {false, true}) {
        SCOPED_TRACE(files ? "file storage" : "memory storage");
        storage::testing::TestDir dir;
        TestBroker broker({}, true, 3, files ? dir.path() : std::filesystem::path());
        auto sub = broker.connected("keeper", ProtocolVersion::V5, persistent_one_at_a_time);  // connection 0
        sub->send(make_subscribe(1, "x/#", QoS::ExactlyOnce));
        sub->expect_a<codec::SubackPacket>();

        auto pub = broker.connected("pub", ProtocolVersion::V5, persistent_one_at_a_time);  // 1
        pub->send(make_publish("x/1", QoS::ExactlyOnce, 9, "m"));
        EXPECT_EQ(pub->expect(), codec::Packet(codec::PubrecPacket{9}));
        pub->send(codec::DisconnectPacket{});
        // The next connection must find the finished state of this one, so the test waits for the
        // task's end and not just for the close.
        ASSERT_TRUE(broker.result(1));
        EXPECT_FALSE(sub->receive(150ms)) << "held until its PUBREL";
        auto pub_back = broker.connected("pub", ProtocolVersion::V5, persistent_one_at_a_time);  // 2
        // The message itself is not sent again: identifier 9 means something on this connection
        // only through the stored record.
        pub_back->send(codec::PubrelPacket{9});
        // A success code here shows the record was found; an unknown identifier would bring
        // PacketIdentifierNotFound, as in the PUBREL test above.
        EXPECT_EQ(pub_back->expect(), codec::Packet(codec::PubcompPacket{9}));

        const auto sent = sub->expect_a<codec::PublishPacket>();
        ASSERT_TRUE(sent.packet_id);
        // Chosen by the broker; the rest of the exchange, over two more connections, has to keep
        // to it.
        const std::uint16_t id = *sent.packet_id;
        EXPECT_EQ(sent.payload.view(), "m");
        // Leaves before sending its PUBREC, so the broker cannot know whether the message arrived
        // and has to send it again.
        sub->send(codec::DisconnectPacket{});
        ASSERT_TRUE(broker.result(0));

        auto back = broker.connected("keeper", ProtocolVersion::V5, persistent_one_at_a_time);  // 3
        const auto again = back->expect_a<codec::PublishPacket>();
        EXPECT_EQ(again.packet_id, id);
        EXPECT_TRUE(again.dup);
        EXPECT_EQ(again.payload.view(), "m");
        back->send(codec::PubrecPacket{id});
        EXPECT_EQ(back->expect(), codec::Packet(codec::PubrelPacket{id}));
        back->send(codec::DisconnectPacket{});
        // The broker has had the PUBREC but no PUBCOMP, so the record that survives this
        // connection is the later one, with just the PUBREL left to repeat.
        ASSERT_TRUE(broker.result(3));

        auto last = broker.connected("keeper", ProtocolVersion::V5, persistent_one_at_a_time);  // 4
        EXPECT_EQ(last->expect(), codec::Packet(codec::PubrelPacket{id})) << "after the PUBREC only the PUBREL";
        last->send(codec::PubcompPacket{id});
        EXPECT_FALSE(last->receive(200ms));
        // Both directions are checked: "keeper" for the message sent to it, "pub" for the one
        // received from it.
        for (const char* client : {"keeper", "pub"}) {
            auto left = broker.rt.block_on(broker.ctx.storage->get_inflight(client));
            ASSERT_TRUE(left);
            EXPECT_TRUE(left->empty()) << client;
        }
        // The publisher's side was complete at its PUBCOMP; the subscriber's reconnects must send
        // nothing more to it.
        EXPECT_FALSE(pub_back->receive(100ms));
    }
}

TEST(ClientHandlerTest, WillOnDropNotOnNormalDisconnect) {
    for (bool with_storage : {true, false}) {
        SCOPED_TRACE(with_storage ? "with storage" : "without storage");
        TestBroker broker({}, with_storage);
        auto watcher = broker.connected("watcher");
        watcher->send(make_subscribe(1, "wills/#", QoS::AtMostOnce));
        watcher->expect_a<codec::SubackPacket>();
        // Inside this test the name hides the file's helper. It returns a function that keeps its
        // own copy of the topic, because it is called after this one has returned.
        auto with_will = [](std::string topic) {
            return [topic](codec::ConnectPacket& c) {
                c.will = codec::WillMessage{topic, codec::SharedBytes::copy_of(std::string_view("gone")),
                                            QoS::AtMostOnce, false, {}};
            };
        };
        // Runs before the dropped client, so a will sent by mistake would normally reach the
        // watcher first and fail the topic check.
        auto polite = broker.connected("polite", ProtocolVersion::V5, with_will("wills/polite"));
        polite->send(codec::DisconnectPacket{});
        EXPECT_TRUE(polite->closed());
        auto dropped = broker.connected("dropped", ProtocolVersion::V5, with_will("wills/dropped"));
        dropped->close();
        auto will = watcher->expect_a<codec::PublishPacket>();
        EXPECT_EQ(will.topic, "wills/dropped");
        // The published will names the client it came from in a user property.
        EXPECT_EQ(will.properties.first_user_property("x-mqtt-client-id"), "dropped");
        EXPECT_FALSE(watcher->receive(200ms)) << "no will after DISCONNECT 0x00";
    }
}

TEST(ClientHandlerTest, DelayedWillIsCancelledByReconnect) {
    log::Capture capture(log::Level::Debug);
    TestBroker broker;
    auto watcher = broker.connected("watcher");
    watcher->send(make_subscribe(1, "wills/#", QoS::AtMostOnce));
    watcher->expect_a<codec::SubackPacket>();
    auto delayed = [](codec::ConnectPacket& c) {
        c.clean_start = false;
        (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, 600);
        codec::WillMessage w{"wills/d", codec::SharedBytes::copy_of(std::string_view("x")), QoS::AtMostOnce, false, {}};
        // One second, well below the session's 600: a will is due when its delay or its session
        // ends, whichever is first, so a short session would publish it early.
        w.properties.will_delay_interval = 1;
        c.will = w;
    };
    auto first = broker.connected("d", ProtocolVersion::V5, delayed);
    first->close();
    // The watcher is connection 0, so this is the dropped client. Its will is handed to the delay
    // list as the connection ends, which is why the count is read after this.
    ASSERT_TRUE(broker.result(1));
    EXPECT_EQ(broker.ctx.delayed_wills->waiting(), 1u);
    EXPECT_TRUE(capture.contains(log::Level::Debug, "quenlo::broker::client_handler::lifecycle",
                                 "Using will delay from session: 1 seconds"));
    auto again = broker.connected("d", ProtocolVersion::V5, delayed);
    // Checked as soon as the client is connected: the old will must be gone by then, not when its
    // second runs out.
    EXPECT_EQ(broker.ctx.delayed_wills->waiting(), 0u);
    // Longer than the one-second delay, so a will that was still pending would have been published
    // within this wait.
    EXPECT_FALSE(watcher->receive(1500ms)) << "the reconnect voided the old will";
}

// A replay far larger than the subscriber's channel (4 here) reaches it whole,
// after the SUBACK: at QoS 0 as the stream takes it, at QoS 1 through a
// Receive Maximum of 5 as the client acknowledges.
TEST(ClientHandlerTest, EveryRetainedMessageReachesANewSubscriberWhateverItsChannelHolds) {
    constexpr int kRetained = 3000;
    for (QoS granted : {QoS::AtMostOnce, QoS::AtLeastOnce}) {
        SCOPED_TRACE(granted == QoS::AtMostOnce ? "QoS 0" : "QoS 1");
        TestBroker broker([](config::BrokerConfig& c) { c.client_channel_capacity = 4; });
        // Put straight into the router, so all 3000 are in place before the client subscribes and
        // arrive as a replay, not as live messages.
        for (int i = 0; i < kRetained; ++i)
            (void)broker.ctx.router->update_retained(
                make_publish("r/" + std::to_string(i), QoS::AtLeastOnce, 1, "v", true));
        auto client = broker.connected("s", ProtocolVersion::V5, [](codec::ConnectPacket& c) {
            (void)c.properties.add_integer(codec::PropertyId::ReceiveMaximum, 5);
        });
        client->send(make_subscribe(1, "#", granted));
        client->expect_a<codec::SubackPacket>();
        std::set<std::string> topics;
        // Takes exactly 3000 messages. Since the set then has to hold 3000 topics, a duplicate
        // would leave it short even though the number received was right.
        for (int i = 0; i < kRetained; ++i) {
            auto p = client->expect_a<codec::PublishPacket>();
            ASSERT_TRUE(p.retain);
            ASSERT_EQ(p.qos, granted);
            // QoS 0 messages carry no identifier. At QoS 1 each acknowledgement frees one of the
            // five places, which keeps the replay moving.
            if (p.packet_id) client->send(codec::PubackPacket{*p.packet_id});
            topics.insert(p.topic.str());
        }
        EXPECT_EQ(topics.size(), static_cast<std::size_t>(kRetained));
        EXPECT_FALSE(client->receive(100ms)) << "each one once";
        // The replay must wait for room in the channel and not spill into the queue kept for
        // absent clients.
        EXPECT_TRUE(broker.ctx.storage->memory()->get_queued_messages("s").empty()) << "nothing was parked";
    }
}

// The handler's clock is a manual one: the keep-alive is judged and woken on
// it, so the test moves time instead of waiting for it.
TEST(ClientHandlerTest, SilentClientIsClosedAfterOneAndAHalfKeepAlives) {
    // Declared before the broker that points to it, so it is destroyed later.
    time::ManualClock clock;
    TestBroker broker;
    // Set before the client connects, so its connection is timed on this clock from the start.
    broker.ctx.clock = &clock;
    auto client = broker.connected("quiet", ProtocolVersion::V311, [](auto& c) { c.keep_alive = 1; });
    // A keep-alive of 1 second gives a deadline of 1500 ms. This step stops at 1400, short of it,
    // and the next brings the clock to 1550, past it.
    clock.advance(1400ms);
    EXPECT_FALSE(client->closed(100ms)) << "open until one and a half keep-alives have passed";
    clock.advance(150ms);
    // This limit is real time, for the broker's threads to notice the moved clock; the clock
    // itself stands still meanwhile.
    EXPECT_TRUE(client->closed(4000ms));
    auto end = broker.result(0);
    ASSERT_TRUE(end && !*end);
    EXPECT_EQ(end->error().kind(), ErrorKind::KeepAliveTimeout);
}

// Each PINGREQ moves the deadline the loop is woken for; once they stop, the
// connection ends one and a half keep-alives after the last one.
TEST(ClientHandlerTest, PingsKeepAClientPastItsFirstDeadlineUntilItFallsSilent) {
    time::ManualClock clock;
    TestBroker broker;
    broker.ctx.clock = &clock;
    auto client = broker.connected("pinger", ProtocolVersion::V311, [](auto& c) { c.keep_alive = 1; });
    for (int i = 0; i < 3; ++i) {
        // The pings fall at 700, 1400 and 2100 ms. Each comes within 1500 ms of the one before,
        // but the last is past the deadline the connection began with.
        clock.advance(700ms);  // 2.1 s in all: past the first deadline
        client->send(codec::PingreqPacket{});
        // Waiting for the answer makes sure the ping was handled at this clock value before the
        // clock moves again.
        EXPECT_EQ(client->expect(), codec::Packet(codec::PingrespPacket{}));
    }
    // The last ping at 2100 ms puts the deadline at 3600. This step reaches 3500 and the next
    // 3650, so the close falls between them.
    clock.advance(1400ms);
    EXPECT_FALSE(client->closed(100ms)) << "the last ping moved the deadline";
    clock.advance(150ms);
    EXPECT_TRUE(client->closed(4000ms));
    auto end = broker.result(0);
    ASSERT_TRUE(end && !*end);
    EXPECT_EQ(end->error().kind(), ErrorKind::KeepAliveTimeout);
}

TEST(ClientHandlerTest, ShutdownSendsServerShuttingDownEvenWithoutKeepAlive) {
    TestBroker broker;
    // A keep-alive of 0 sets no deadline, so no timer would wake this connection; the shutdown
    // signal has to reach it by itself.
    auto v5 = broker.connected("v5", ProtocolVersion::V5, [](auto& c) { c.keep_alive = 0; });
    auto v311 = broker.connected("v311", ProtocolVersion::V311);
    broker.ctx.shutdown.trigger();
    EXPECT_EQ(v5->expect(), codec::Packet(codec::DisconnectPacket{ReasonCode::ServerShuttingDown, {}}));
    EXPECT_TRUE(v5->closed());
    // The 3.1.1 client is only closed, as its protocol has no DISCONNECT from the server.
    EXPECT_TRUE(v311->closed());
}

// The broker's stop aborts what is left at its deadline: a connection waiting
// for its CONNECT and one that waits with nothing to do (and holds no
// coroutine) both end, and the connected one is cleaned up: counted out, and
// its will published, as for any connection that ends without DISCONNECT.
TEST(ClientHandlerTest, AnAbortEndsAConnectionWhereverItWaits) {
    TestBroker broker;
    auto watcher = broker.connected("watcher");
    watcher->send(make_subscribe(1, "wills/#", QoS::AtMostOnce));
    watcher->expect_a<codec::SubackPacket>();
    auto idle = broker.connected("idle", ProtocolVersion::V5, [](auto& c) {
        c.will = codec::WillMessage{"wills/idle", codec::SharedBytes::copy_of(std::string_view("gone")),
                                    QoS::AtMostOnce, false, {}};
    });
    auto silent = broker.open();

    // Handlers are numbered by opening order: the watcher is 0, the idle client 1 and the silent
    // one 2.
    ClientHandler::abort(broker.handlers.at(1));
    ClientHandler::abort(broker.handlers.at(2));
    // Checks that the task ended, not how: an abort may finish with or without an error.
    EXPECT_TRUE(broker.result(1)) << "the idle connection ended";
    EXPECT_TRUE(broker.result(2)) << "the one in its connect phase ended";
    EXPECT_TRUE(idle->closed());
    EXPECT_TRUE(silent->closed());
    EXPECT_EQ(watcher->expect_a<codec::PublishPacket>().topic, "wills/idle");
    // Just the watcher is left. The idle client was counted and has to be taken off, while the
    // silent one never finished connecting.
    EXPECT_EQ(broker.ctx.stats->clients_connected.load(), 1u);
}

TEST(ClientHandlerTest, AClientThatSendsWithoutPauseLeavesTheOthersTheirTurn) {
    // One thread for every connection: a loop that never waits must still
    // let the others run.
    TestBroker broker({}, true, 1);
    auto flooder = broker.connected("flooder");
    auto other = broker.connected("other");
    constexpr std::uint64_t kFlood = 20'000;
    std::vector<std::uint8_t> flood;
    codec::PublishPacket publish;
    publish.topic = "nobody/listens";
    publish.payload = codec::SharedBytes::copy_of("x");
    // One buffer holds the whole flood, so the handler finds more input waiting whenever it looks
    // and has no natural pause.
    for (std::uint64_t i = 0; i < kFlood; ++i) ASSERT_TRUE(codec::encode(publish, ProtocolVersion::V5, flood));
    // The counter belongs to the whole broker, so the flood is measured as the difference from
    // this value.
    const std::uint64_t before = broker.ctx.stats->publish_received.load();
    flooder->send_bytes(std::move(flood));

    other->send(codec::PingreqPacket{});
    other->expect_a<codec::PingrespPacket>(10s);
    // Had the flood kept the single thread until it was done, the difference would be the full
    // 20,000 by the time the PINGRESP came.
    EXPECT_LT(broker.ctx.stats->publish_received.load() - before, kFlood)
        << "the other client was answered only once the flood was handled";
}

}  // namespace
}  // namespace quenlo::broker::client_handler
