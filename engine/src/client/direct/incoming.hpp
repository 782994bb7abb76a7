#pragma once
// The rules for a packet the server sends, without any I/O: what the session
// records before the answer is written, the answer, whether the message is
// delivered, and what is recorded once the answer is out. The handlers
// perform the decision; tests and the fuzz target drive it directly.
//
//   PUBLISH QoS 1  -> inbound registered, PUBACK, deliver; then released
//   PUBLISH QoS 2  -> new: registered, PUBREC, deliver; retransmission: PUBREC only
//   PUBREL         -> PUBCOMP (also for an unknown identifier); then released
//   PUBREC < 0x80  -> PUBREL; then awaiting PUBCOMP
//   DISCONNECT     -> "Connection error: Server disconnected"
//
// Standard library only.

#include <cstdint>
#include <optional>

#include "client/session_state.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::client::direct {

struct IncomingDecision {
    enum class After : std::uint8_t { Nothing, ReleaseInbound, AwaitPubcomp };

    std::optional<codec::Packet> reply;
    bool deliver = false;
    bool pingresp = false;
    After after = After::Nothing;
    std::uint16_t packet_id = 0;
};

Result<IncomingDecision> decide_incoming(SessionState& session, const codec::Packet& packet);
// The records that follow a written reply.
void complete_incoming(SessionState& session, const IncomingDecision& decision);

}  // namespace quenlo::client::direct
