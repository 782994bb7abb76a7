// What a message left unacknowledged by its connection becomes on the
// connections after it: the table of resume.hpp, run over the CONNACKs that
// come before it goes again.
#include "client/direct/resume.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenlo::client::direct {
namespace {

using session::OutboundPhase;

TEST(ResumeRule, WhatGoesAgainFollowsTheSessionAndWhereTheExchangeStood) {
    struct Case {
        const char* name;
        OutboundPhase phase;
        std::vector<bool> session_present;  // the CONNACKs since it was held, in order
        ResumeStep step;
    };
    const Case cases[] = {
        {"QoS 1 without PUBACK, session kept", OutboundPhase::AwaitingPuback, {true}, ResumeStep::Republish},
        {"QoS 2 without PUBREC, session kept", OutboundPhase::AwaitingPubrec, {true}, ResumeStep::Republish},
        {"QoS 2 past PUBREC, session kept", OutboundPhase::AwaitingPubcomp, {true}, ResumeStep::Release},
        {"QoS 1 without PUBACK, no session", OutboundPhase::AwaitingPuback, {false}, ResumeStep::Afresh},
        {"QoS 2 without PUBREC, no session", OutboundPhase::AwaitingPubrec, {false}, ResumeStep::Afresh},
        {"QoS 2 past PUBREC, no session", OutboundPhase::AwaitingPubcomp, {false}, ResumeStep::Afresh},
        // Not sent on a connection that kept the session, then on the next one.
        {"session kept twice", OutboundPhase::AwaitingPubcomp, {true, true}, ResumeStep::Release},
        // The session resumed the second time began without the message.
        {"session lost, then one resumed", OutboundPhase::AwaitingPubcomp, {false, true}, ResumeStep::Afresh},
        {"session lost, then one resumed (QoS 1)", OutboundPhase::AwaitingPuback, {false, true}, ResumeStep::Afresh},
        {"session kept, then lost", OutboundPhase::AwaitingPubrec, {true, false}, ResumeStep::Afresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldOutgoing held;
        held.hold(7, std::nullopt, c.phase);
        for (const bool present : c.session_present) held.connected(present);
        ASSERT_NE(held.find(7), nullptr);
        EXPECT_EQ(held.find(7)->step(), c.step);
    }
}

// A message sent afresh after a lost session, and left unacknowledged again,
// belongs to the session that followed: held anew, it resumes with it. One
// held earlier and not yet sent stays lost.
TEST(ResumeRule, HoldingAnewForgetsALostSession) {
    HeldOutgoing held;
    held.hold(1, std::nullopt, OutboundPhase::AwaitingPubcomp);
    held.hold(2, std::nullopt, OutboundPhase::AwaitingPubcomp);
    held.connected(false);
    EXPECT_EQ(held.find(1)->step(), ResumeStep::Afresh);
    ASSERT_TRUE(held.take(1));      // sent afresh, and its PUBREC came
    held.hold(1, std::nullopt, OutboundPhase::AwaitingPubcomp);  // then the connection ended
    held.connected(true);
    EXPECT_EQ(held.find(1)->step(), ResumeStep::Release);
    EXPECT_EQ(held.find(2)->step(), ResumeStep::Afresh);
    EXPECT_FALSE(held.take(3));
}

// The client sends its own copies again itself, in the order they first went;
// a sender that keeps its own copies asks for each.
TEST(ResumeRule, OnlyTheClientsOwnCopiesAreListed) {
    HeldOutgoing held;
    codec::PublishPacket copy;
    copy.topic = "t";
    held.hold(9, copy, OutboundPhase::AwaitingPuback);
    held.hold(3, std::nullopt, OutboundPhase::AwaitingPubrec);
    held.hold(4, copy, OutboundPhase::AwaitingPubcomp);
    EXPECT_EQ(held.with_copies(10), (std::vector<std::uint16_t>{4, 9}));
    EXPECT_EQ(held.size(), 3u);
    EXPECT_EQ(held.take(4)->message->topic.view(), "t");
    EXPECT_EQ(held.with_copies(10), (std::vector<std::uint16_t>{9}));
}

// Identifiers are handed out round from 65535 to 1: what went before the
// turn goes again first.
TEST(ResumeRule, OwnCopiesGoAgainInTheOrderTheyFirstWentAcrossTheTurnOfIdentifiers) {
    HeldOutgoing held;
    codec::PublishPacket copy;
    for (const std::uint16_t id : {2, 65534, 1, 65535}) held.hold(id, copy, OutboundPhase::AwaitingPuback);
    EXPECT_EQ(held.with_copies(3), (std::vector<std::uint16_t>{65534, 65535, 1, 2}));
    EXPECT_EQ(held.with_copies(1), (std::vector<std::uint16_t>{1, 2, 65534, 65535}));
}

}  // namespace
}  // namespace quenlo::client::direct
