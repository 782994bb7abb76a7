// A stored session belongs to the identity that made it: a connection under
// another identity with the same client identifier is refused, whatever its
// clean start, and neither the session, its queue nor its owner's live
// connection notice anything.

#include <gtest/gtest.h>

#include "broker/client_handler/handler_test_support.hpp"
#include "codec/encode.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler {
namespace {

using test::make_publish;
using test::make_subscribe;
using test::TestBroker;
using codec::ProtocolVersion;
using codec::QoS;

// Returns an edit that gives a CONNECT its identity and clean start; no user means anonymous. MQTT
// 5.0 also needs the 600-second expiry, since an absent one counts as 0 and the session would end
// with the connection, while a 3.1.1 session persists through clean start false alone.
std::function<void(codec::ConnectPacket&)> as(std::optional<std::string> user, bool clean_start,
                                             ProtocolVersion version = ProtocolVersion::V5) {
    // Captured by value, because the returned function is used after these parameters are gone.
    return [user, clean_start, version](codec::ConnectPacket& c) {
        c.username = user;
        c.clean_start = clean_start;
        if (version == ProtocolVersion::V5)
            (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, 600);
    };
}

// The handler compares owners before it takes the session over, so the refusal must leave no
// trace. Each row sets up an owner, lets the intruder fail, then looks for the session through the
// owner's eyes.
TEST(SessionOwner, AnotherIdentityIsRefusedAndTheOwnersSessionStays) {
    struct Case {
        std::string name;
        std::optional<std::string> owner;
        std::optional<std::string> intruder;
        // Applies to the intruder only; the owner connects with clean start false in each row.
        bool clean_start;
        ProtocolVersion version;
        bool owner_online;
        std::vector<std::uint8_t> connack;
    };
    // Session present 0, reason 0x87 and an empty property list: the client gets no reason string
    // for this refusal.
    const std::vector<std::uint8_t> v5_refusal = {0x20, 0x03, 0x00, 0x87, 0x00};
    const std::vector<std::uint8_t> v311_refusal = {0x20, 0x02, 0x00, 0x05};
    const std::vector<Case> cases = {
        {"resume attempt, owner away", "alice", "bob", false, ProtocolVersion::V5, false, v5_refusal},
        {"clean start, owner away", "alice", "bob", true, ProtocolVersion::V5, false, v5_refusal},
        {"clean start, owner connected", "alice", "bob", true, ProtocolVersion::V5, true, v5_refusal},
        {"3.1.1 gets its own form", "alice", "bob", true, ProtocolVersion::V311, true, v311_refusal},
        {"anonymous cannot take a user's session", "alice", std::nullopt, true, ProtocolVersion::V5, false,
         v5_refusal},
        {"a user cannot take an anonymous session", std::nullopt, "bob", false, ProtocolVersion::V5, false,
         v5_refusal},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new broker per row, so no session for "dev" carries over.
        TestBroker broker;
        auto owner = broker.connected("dev", tc.version, as(tc.owner, false, tc.version));
        owner->send(make_subscribe(1, "q/a", QoS::AtLeastOnce));
        owner->expect_a<codec::SubackPacket>();
        if (!tc.owner_online) {
            owner->send(codec::DisconnectPacket{});
            // The owner must be gone before the publish, so that "kept" lands in the stored queue
            // and not on a live connection.
            ASSERT_TRUE(owner->closed());
            ASSERT_TRUE(broker.result(0));
            auto pub = broker.connected("pub");
            pub->send(make_publish("q/a", QoS::AtLeastOnce, 1, "kept"));
            // The PUBACK shows that the broker has accepted the message before the intruder
            // arrives.
            pub->expect_a<codec::PubackPacket>();
        }

        // Opened only now, so the warning checked below comes from the intruder's attempt and not
        // from the setup.
        log::Capture cap(log::Level::Warn);
        auto intruder = broker.open(tc.version);
        codec::ConnectPacket connect;
        connect.protocol_level = codec::version_level(tc.version);
        connect.client_id = "dev";
        connect.keep_alive = 60;
        as(tc.intruder, tc.clean_start, tc.version)(connect);
        intruder->send(connect);
        auto ack = intruder->expect_a<codec::ConnackPacket>();
        std::vector<std::uint8_t> wire;
        // Encoding the received packet again compares the whole answer, so an unexpected property
        // would show as well.
        ASSERT_TRUE(codec::encode(ack, tc.version, wire));
        EXPECT_EQ(wire, tc.connack);
        EXPECT_TRUE(intruder->closed());
        EXPECT_TRUE(cap.contains(log::Level::Warn, "quenlo::broker::client_handler::connect",
                                 "Session user mismatch, rejecting connection"));

        if (tc.owner_online) {
            owner->send(codec::PingreqPacket{});
            // Reads the owner's very next packet: a DISCONNECT from a takeover would arrive here
            // in place of the PINGRESP.
            EXPECT_TRUE(std::holds_alternative<codec::PingrespPacket>(owner->expect())) << "the owner stays";
            auto pub = broker.connected("pub");
            pub->send(make_publish("q/a", QoS::AtLeastOnce, 1, "live"));
            EXPECT_EQ(owner->expect_a<codec::PublishPacket>().payload.view(), "live");
            // Nothing was queued for an owner who stayed connected, so the resume check below does
            // not apply.
            continue;
        }
        auto back = broker.open(tc.version);
        codec::ConnectPacket again = connect;
        again.username = tc.owner;
        // A clean start by the owner would discard the very session whose survival is being
        // checked.
        again.clean_start = false;
        back->send(again);
        EXPECT_TRUE(back->expect_a<codec::ConnackPacket>().session_present) << "the session survived";
        EXPECT_EQ(back->expect_a<codec::PublishPacket>().payload.view(), "kept") << "and so did its queue";
    }
}

// The counterpart of the refusals: equal identities resume, and two anonymous connections count as
// equal because both have no user.
TEST(SessionOwner, TheSameIdentityResumesAsBefore) {
    for (const std::optional<std::string>& user : {std::optional<std::string>("alice"), std::optional<std::string>()}) {
        SCOPED_TRACE(user.value_or("anonymous"));
        TestBroker broker;
        auto first = broker.connected("dev", ProtocolVersion::V5, as(user, false));
        first->send(codec::DisconnectPacket{});
        // Waits for the first connection to end, so the second one resumes a stored session and
        // does not take over a live one.
        ASSERT_TRUE(first->closed());
        ASSERT_TRUE(broker.result(0));
        auto again = broker.open();
        codec::ConnectPacket connect;
        connect.client_id = "dev";
        connect.keep_alive = 60;
        as(user, false)(connect);
        again->send(connect);
        EXPECT_TRUE(again->expect_a<codec::ConnackPacket>().session_present);
    }
}

}  // namespace
}  // namespace quenlo::broker::client_handler
