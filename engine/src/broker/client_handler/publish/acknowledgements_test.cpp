/*
 * Checks the acknowledgement rules as plain function calls, with no connection or store behind
 * them. A table drives decide_ack through each kind of acknowledgement with something and with
 * nothing held, comparing window, record, reply and log text. The helpers turn an optional reply
 * into short text, so a table row can state the expected packet and reason code as one string. The
 * remaining tests pin the exact log lines and the outcome of a release that could not be routed.
 */
#include "broker/client_handler/publish/acknowledgements.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace quenlo::broker::client_handler::publish {
namespace {

using codec::ReasonCode;
using session::OutboundPhase;
using Window = AckDecision::Window;
using Record = AckDecision::Record;

// The reply as "PUBREL 0x00", "PUBCOMP 0x92", or "" for none.
std::string reply_text(const std::optional<codec::Packet>& reply) {
    if (!reply) return "";
    auto code = [](ReasonCode c) {
        // Room for "0x92" and its terminator, five characters; snprintf would cut off longer text
        // instead of overflowing.
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(c));
        return std::string(text);
    };
    if (const auto* rel = std::get_if<codec::PubrelPacket>(&*reply)) return "PUBREL " + code(rel->reason_code);
    if (const auto* comp = std::get_if<codec::PubcompPacket>(&*reply)) return "PUBCOMP " + code(comp->reason_code);
    // A reply of another type becomes text that no row expects, so the comparison fails and shows
    // the packet.
    return "other: " + codec::to_string(*reply);
}

// Expects a PUBREL or a PUBCOMP; std::get throws on another type, which fails the test.
std::uint16_t reply_id(const codec::Packet& reply) {
    if (const auto* rel = std::get_if<codec::PubrelPacket>(&reply)) return rel->packet_id;
    return std::get<codec::PubcompPacket>(reply).packet_id;
}

TEST(AcknowledgementRules, WhatEachAcknowledgementChangesAndAnswers) {
    struct Case {
        const char* name;
        AckKind kind;
        HeldUnder held;
        Window window;
        Record record;
        std::string reply;
        std::string released_log;
    };
    constexpr auto kPuback = OutboundPhase::AwaitingPuback;
    constexpr auto kPubrec = OutboundPhase::AwaitingPubrec;
    constexpr auto kPubcomp = OutboundPhase::AwaitingPubcomp;
    const std::string on_puback = "Released outbound flow control quota on PUBACK";
    const std::string on_pubcomp = "Released outbound flow control quota on PUBCOMP";
    // The braces after the kind are HeldUnder in field order: sent, received, stored. Some rows
    // set the field that the kind must ignore: PUBACK and PUBCOMP of nothing in flight have
    // received true, and a PUBREL row has a message sent but none received, so mixing up the two
    // directions would fail here. Rows with stored false expect the same window and reply as with
    // a store, but Record::Keep.
    const std::vector<Case> cases = {
        {"PUBACK of a QoS 1 message", AckKind::Puback, {kPuback, false, true}, Window::Release, Record::Keep, "",
         on_puback},
        {"PUBACK ends a QoS 2 exchange too, its record kept", AckKind::Puback, {kPubcomp, false, true},
         Window::Release, Record::Keep, "", on_puback},
        {"PUBACK of nothing in flight", AckKind::Puback, {std::nullopt, true, true}, Window::Keep, Record::Keep, "",
         ""},

        {"PUBREC of a QoS 2 message", AckKind::Pubrec, {kPubrec, false, true}, Window::AwaitPubcomp,
         Record::AwaitPubcomp, "PUBREL 0x00", ""},
        {"PUBREC repeated", AckKind::Pubrec, {kPubcomp, false, true}, Window::AwaitPubcomp, Record::AwaitPubcomp,
         "PUBREL 0x00", ""},
        {"PUBREC of a QoS 1 message", AckKind::Pubrec, {kPuback, false, true}, Window::AwaitPubcomp,
         Record::AwaitPubcomp, "PUBREL 0x00", ""},
        {"PUBREC without a store", AckKind::Pubrec, {kPubrec, false, false}, Window::AwaitPubcomp, Record::Keep,
         "PUBREL 0x00", ""},
        {"PUBREC of nothing in flight still gets PUBREL", AckKind::Pubrec, {std::nullopt, false, true}, Window::Keep,
         Record::Keep, "PUBREL 0x00", ""},

        {"PUBREL of a message received", AckKind::Pubrel, {std::nullopt, true, true}, Window::ReleaseReceived,
         Record::RemoveReceived, "PUBCOMP 0x00", ""},
        {"PUBREL without a store", AckKind::Pubrel, {std::nullopt, true, false}, Window::ReleaseReceived,
         Record::Keep, "PUBCOMP 0x00", ""},
        {"PUBREL of nothing received", AckKind::Pubrel, {std::nullopt, false, true}, Window::Keep, Record::Keep,
         "PUBCOMP 0x92", ""},
        {"PUBREL looks at what was received, not at what was sent", AckKind::Pubrel, {kPubrec, false, true},
         Window::Keep, Record::Keep, "PUBCOMP 0x92", ""},

        {"PUBCOMP of a QoS 2 message", AckKind::Pubcomp, {kPubcomp, false, true}, Window::Release,
         Record::RemoveSent, "", on_pubcomp},
        {"PUBCOMP before PUBREC", AckKind::Pubcomp, {kPubrec, false, true}, Window::Release, Record::RemoveSent, "",
         on_pubcomp},
        {"PUBCOMP of a QoS 1 message", AckKind::Pubcomp, {kPuback, false, true}, Window::Release,
         Record::RemoveSent, "", on_pubcomp},
        {"PUBCOMP without a store", AckKind::Pubcomp, {kPubcomp, false, false}, Window::Release, Record::Keep, "",
         on_pubcomp},
        {"PUBCOMP of nothing in flight", AckKind::Pubcomp, {std::nullopt, true, true}, Window::Keep, Record::Keep,
         "", ""},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        const AckDecision d = decide_ack(c.kind, 4711, c.held);
        EXPECT_EQ(d.window, c.window);
        EXPECT_EQ(d.record, c.record);
        EXPECT_EQ(reply_text(d.reply), c.reply);
        // The identifier is compared only where a reply exists, because reply_id needs a packet;
        // whether there should be one was already checked through its text.
        if (d.reply) {
            EXPECT_EQ(reply_id(*d.reply), 4711);
        }
        EXPECT_EQ(d.released_log, c.released_log);
    }
}

// The identifier is printed as a plain decimal number, checked up to 65535, the largest a 16-bit
// identifier can hold, and the error text follows the colon unchanged.
TEST(AcknowledgementRules, LogLinesOfAFailedRecordChange) {
    EXPECT_EQ(record_failure_log(Record::AwaitPubcomp, 7, "IO error: disk"),
              "failed to update inflight phase for 7: IO error: disk");
    EXPECT_EQ(record_failure_log(Record::RemoveSent, 65535, "x"), "failed to remove outbound inflight 65535: x");
    EXPECT_EQ(record_failure_log(Record::RemoveReceived, 1, "x"), "failed to remove inbound inflight 1: x");
}

TEST(AcknowledgementRules, AnUnroutedReleaseEndsTheConnectionWithTheStorageRefusal) {
    struct Case {
        const char* name;
        MqttError error;
        ReasonCode reason;
    };
    // Both errors are I/O failures with the same message; only the errno differs. ENOSPC leads to
    // QuotaExceeded, and without it the reason is UnspecifiedError, so the client can tell a full
    // disk from other failures.
    const std::vector<Case> cases = {
        {"disk full", MqttError::io("write failed").with_os_errno(ENOSPC),
         ReasonCode::QuotaExceeded},
        {"other write failure", MqttError::io("write failed"), ReasonCode::UnspecifiedError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // c.error is const, so the call gets a copy and the original can still be compared below.
        const Outcome out = unrouted_release(c.error);
        // ASSERT rather than EXPECT, since error() dereferences an optional that is empty unless
        // the outcome ends; the packet is guarded the same way before it is read.
        ASSERT_TRUE(out.ends());
        EXPECT_EQ(out.error().to_string(), c.error.to_string());
        ASSERT_TRUE(out.packet());
        EXPECT_EQ(std::get<codec::DisconnectPacket>(*out.packet()).reason_code, c.reason);
    }
    EXPECT_EQ(unrouted_release_log(9, "alice", "IO error: write failed"),
              "QoS 2 message 9 from alice not stored: IO error: write failed");
}

}  // namespace
}  // namespace quenlo::broker::client_handler::publish
