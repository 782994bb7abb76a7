#pragma once
// What becomes of our QoS 1/2 messages that a connection left unacknowledged:
// the rule, without any I/O.
//
// When a connection ends, each of its messages in flight is held under the
// packet identifier it went out with (the identifier stays reserved), until a
// later connection sends it again. What goes then depends on where its
// exchange stood and on whether the server kept the session [MQTT-4.4.0-1]:
//
//   where it stood                 session present 1              session present 0
//   QoS 1, no PUBACK               PUBLISH, same id, DUP 1        PUBLISH, DUP 0
//   QoS 2, no PUBREC               PUBLISH, same id, DUP 1        PUBLISH, DUP 0
//   QoS 2, PUBREC, no PUBCOMP      PUBREL, same id                PUBLISH, DUP 0
//
// Every CONNACK since the message was held counts: one without a session
// present loses the server's side of its exchange for good, so it goes
// afresh even when a later connection resumes a session (that session began
// without it). A PUBREL for an exchange the server has forgotten would lose
// the message; a PUBLISH again under the same identifier in a session that
// has one would have it delivered twice.
//
//   HeldOutgoing held;
//   held.hold(7, std::nullopt, OutboundPhase::AwaitingPubcomp);   // its connection ends
//   held.connected(true);                                         // CONNACK, session present
//   held.find(7)->step() == ResumeStep::Release;                  // its PUBREL goes
//   held.take(7);                                                 // back in flight
//
// Standard library only. Thread safety: none (the client's state lock).

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "codec/packet.hpp"
#include "session/outbound_window.hpp"

namespace quenlo::client::direct {

// What the client keeps of a QoS 1/2 message in flight: the copy it sends
// again itself, or none when its sender keeps its own and sends it again
// itself (a bridge's).
using OutgoingCopy = std::optional<codec::PublishPacket>;

enum class ResumeStep : std::uint8_t {
    Republish,  // the PUBLISH again under its identifier, marked DUP
    Release,    // its PUBREL under its identifier: the server has the message
    Afresh,     // the PUBLISH as a new message, DUP clear
};

constexpr ResumeStep resume_step(session::OutboundPhase phase, bool session_kept) {
    if (!session_kept) return ResumeStep::Afresh;
    return phase == session::OutboundPhase::AwaitingPubcomp ? ResumeStep::Release : ResumeStep::Republish;
}

// The QoS the message went out with, from where its exchange stood.
constexpr codec::QoS sent_qos(session::OutboundPhase phase) {
    return phase == session::OutboundPhase::AwaitingPuback ? codec::QoS::AtLeastOnce : codec::QoS::ExactlyOnce;
}

// A held message as it goes out again: its PUBREL (`Release`, in flight
// awaiting PUBCOMP), or its PUBLISH under its identifier at `qos` (`Republish`
// marked DUP, `Afresh` not), within the server's Receive Maximum; sent afresh
// it goes at most at the server's Maximum QoS, and at QoS 0 without its
// identifier, which is free again.
struct Resumption {
    ResumeStep step = ResumeStep::Afresh;
    codec::QoS qos = codec::QoS::AtMostOnce;
    // The client's copy as it goes out; none when its sender keeps its own,
    // or when only the PUBREL goes.
    OutgoingCopy publish;
};
// Makes `publish` what the resumption sends: its QoS, DUP 1 when it goes again
// under its old identifier, and that identifier (none at QoS 0).
inline void apply(const Resumption& resumed, std::uint16_t id, codec::PublishPacket& publish) {
    publish.qos = resumed.qos;
    publish.dup = resumed.step == ResumeStep::Republish;
    publish.packet_id = id;
    if (resumed.qos == codec::QoS::AtMostOnce) publish.packet_id.reset();
}

enum class NotResumed : std::uint8_t {
    NotHeld,     // nothing is held under the identifier
    WindowFull,  // it stays held until a place frees
    Ended,       // the connection has ended; it stays held
};

class HeldOutgoing {
public:
    struct Held {
        OutgoingCopy message;
        session::OutboundPhase phase;
        bool session_lost = false;  // a CONNACK since it was held had no session present

        ResumeStep step() const { return resume_step(phase, !session_lost); }
    };

    // Replaces what was held under the identifier.
    void hold(std::uint16_t id, OutgoingCopy message, session::OutboundPhase phase) {
        held_.insert_or_assign(id, Held{std::move(message), phase});
    }
    // A connection was made; the server kept the session or not.
    void connected(bool session_present) {
        if (session_present) return;
        for (auto& [id, held] : held_) held.session_lost = true;
    }

    const Held* find(std::uint16_t id) const {
        auto it = held_.find(id);
        return it == held_.end() ? nullptr : &it->second;
    }
    std::optional<Held> take(std::uint16_t id) {
        auto it = held_.find(id);
        if (it == held_.end()) return std::nullopt;
        Held held = std::move(it->second);
        held_.erase(it);
        return held;
    }
    // The identifiers held with the client's own copy, oldest first: they go
    // again in the order they first went [MQTT-4.6.0-1]. Identifiers are handed
    // out in turn from 1 to 65535 and round again, so the oldest is the one
    // furthest behind `next_id`, the next to be handed out (65534, 65535, 1
    // before 2 when 3 is next).
    std::vector<std::uint16_t> with_copies(std::uint16_t next_id) const {
        std::vector<std::uint16_t> ids;
        for (const auto& [id, held] : held_)
            if (held.message) ids.push_back(id);
        const auto behind = [next_id](std::uint16_t id) {
            return static_cast<std::uint16_t>(id - next_id);  // wraps past 65535 as the handing out does
        };
        std::ranges::sort(ids, {}, behind);
        return ids;
    }
    std::size_t size() const { return held_.size(); }
    bool empty() const { return held_.empty(); }

private:
    std::map<std::uint16_t, Held> held_;
};

}  // namespace quenlo::client::direct
