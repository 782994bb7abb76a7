#pragma once
// The rules of the acknowledgements a client sends, without any I/O: given
// the acknowledgement and what the connection holds under its packet
// identifier, what changes in the in-flight windows and in the stored
// in-flight record, what is written back and what is logged. The handler
// (outbound_flow.cpp) performs a decision in this order: the window, the
// routing of a released QoS 2 message, the stored record, the log line and
// the stored queue, the reply.
//
//   ack      held under the identifier   window             stored record     reply         then
//   PUBACK   a message sent, any phase   released           kept              -             logged, stored queue
//   PUBREC   a message sent, any phase   awaits PUBCOMP     awaits PUBCOMP    PUBREL 0x00   -
//   PUBREL   a QoS 2 message received    released, routed   removed           PUBCOMP 0x00  -
//   PUBCOMP  a message sent, any phase   released           removed           -             logged, stored queue
//   PUBACK   nothing                     -                  -                 -             -
//   PUBREC   nothing                     -                  -                 PUBREL 0x00   -
//   PUBREL   nothing                     -                  -                 PUBCOMP 0x92  -
//   PUBCOMP  nothing                     -                  -                 -             -
//
// The phase of a message sent does not matter: a PUBACK ends a QoS 2
// exchange as well, a PUBREC moves a QoS 1 message to awaiting PUBCOMP. The
// reason code the acknowledgement carries is not consulted. Stored records
// change only where a store keeps them (a file backend); a failed change is
// logged and the acknowledgement goes on.
//
// A released QoS 2 message that cannot be routed everywhere (a store failed)
// gets no PUBCOMP: the connection ends (DISCONNECT with the storage refusal's
// reason for MQTT 5.0) and the stored record stays for the PUBREL the client
// repeats on its next connection.
//
// Std-only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/client_handler/outcome.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "session/outbound_window.hpp"

namespace quenlo::broker::client_handler::publish {

enum class AckKind : std::uint8_t { Puback, Pubrec, Pubrel, Pubcomp };

// What the connection holds under the acknowledged identifier.
struct HeldUnder {
    // A QoS 1 or 2 message sent to the client (PUBACK, PUBREC, PUBCOMP), by its phase.
    std::optional<session::OutboundPhase> sent;
    // A QoS 2 message received from the client waits for PUBREL.
    bool received = false;
    // A store keeps in-flight records.
    bool stored = false;
};

struct AckDecision {
    enum class Window : std::uint8_t {
        Keep,             // nothing held under the identifier changes
        AwaitPubcomp,     // the QoS 2 message sent now waits for PUBCOMP
        Release,          // the message sent is done: its quota is free
        ReleaseReceived,  // the QoS 2 message received goes to routing
    };
    enum class Record : std::uint8_t {
        Keep,
        AwaitPubcomp,    // the outbound record moves to awaiting PUBCOMP
        RemoveSent,      // the outbound record goes
        RemoveReceived,  // the inbound record goes, once its message is routed
    };

    Window window = Window::Keep;
    Record record = Record::Keep;
    // Written last: the PUBREL or the PUBCOMP.
    std::optional<codec::Packet> reply;
    // Released quota is logged at trace level with this text (with the
    // identifier and the messages still in flight), and the stored queue
    // may take it; empty when nothing was released.
    std::string_view released_log;
};

AckDecision decide_ack(AckKind kind, std::uint16_t packet_id, const HeldUnder& held);

// The debug line of a stored record that could not be changed.
std::string record_failure_log(AckDecision::Record record, std::uint16_t packet_id, std::string_view error);

// A released QoS 2 message that could not be routed: the outcome that ends
// the connection, and its debug line.
Outcome unrouted_release(MqttError error);
std::string unrouted_release_log(std::uint16_t packet_id, std::string_view client_id, std::string_view error);

}  // namespace quenlo::broker::client_handler::publish
