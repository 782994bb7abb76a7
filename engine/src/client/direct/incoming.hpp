#pragma once
// The rules for a packet the server sends, without any I/O, in two steps:
// the packet's own (prepare_incoming: a PUBLISH's alias, names and payload;
// the payload codecs are user code, so this step runs under no lock), then
// the session's (decide_incoming: what the window of received QoS 2 messages
// records, the answer, whether the message is delivered; the client runs it
// under its state's lock). The handlers perform the decision; tests and the
// fuzz target drive it directly.
//
//   PUBLISH        -> checked as the broker checks a client's (below); its
//                     payload decoded by the codec of its Content Type
//   PUBLISH QoS 1  -> PUBACK, deliver; refused while the window is full
//   PUBLISH QoS 2  -> new: held, PUBREC, deliver; retransmission: PUBREC only;
//                     a new one is refused while the window is full
//   PUBREL         -> released, PUBCOMP (also for an unknown identifier)
//   PUBREC < 0x80  -> PUBREL (the reader has the message await PUBCOMP)
//   DISCONNECT     -> "Connection error: Server disconnected"
//   CONNECT, a second CONNACK -> protocol error
//
// A PUBLISH from the server: its Topic Alias resolved (an empty topic needs
// one, an alias must be 1 to our Topic Alias Maximum and, without a topic,
// known), then its topic and its Response Topic must be valid topic names
// (no wildcards [MQTT-3.3.2-2]; the codec has refused ill-formed UTF-8
// already). A violation is a protocol error: the connection ends, under
// MQTT 5.0 after a DISCONNECT with the reason disconnect_reason_for gives.
//
//   "down/#"                         -> "Invalid topic name: down/#", DISCONNECT 0x82
//   "" with alias 3 never set        -> "Protocol error: Topic alias 3 not found", 0x82
//   a packet above our Maximum Packet Size -> DISCONNECT 0x95 (MQTT 5.0, 3.1.2.11.4)
//
// Standard library only.

#include <cstdint>
#include <optional>

#include <memory>

#include "client/payload/codec_registry.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "session/inbound_window.hpp"

namespace quenlo::client::direct {

struct IncomingDecision {
    std::optional<codec::Packet> reply;
    bool deliver = false;
    bool pingresp = false;
    std::uint16_t packet_id = 0;
};

// What the rules keep for one connection: the server's Topic Aliases (up to
// the Topic Alias Maximum our CONNECT sent; 0: none allowed) and the payload
// codecs (none: payloads pass as received). The reader's alone.
struct IncomingContext {
    explicit IncomingContext(std::uint16_t topic_alias_maximum = 0,
                             std::shared_ptr<const payload::CodecRegistry> payload_codecs = nullptr)
        : aliases(topic_alias_maximum), codecs(std::move(payload_codecs)) {}

    session::TopicAliases aliases;
    std::shared_ptr<const payload::CodecRegistry> codecs;
};

// Resolves the PUBLISH's Topic Alias and checks its names (see above).
Result<void> check_server_publish(codec::PublishPacket& publish, session::TopicAliases& aliases);

// A PUBLISH's topic may be rewritten from its alias and its payload replaced
// by its decoded form: `packet` is what is delivered. Other packets pass.
Result<void> prepare_incoming(IncomingContext& context, codec::Packet& packet);
// The session's part, on a prepared packet. `received` holds the server's
// QoS 2 identifiers between PUBLISH and PUBREL (no copies: the message was
// delivered at its PUBLISH), at most our Receive Maximum: a QoS 1/2 PUBLISH
// beyond it is "Receive maximum exceeded" and records nothing.
Result<IncomingDecision> decide_incoming(session::InboundQos2Window& received, const codec::Packet& packet);

// The DISCONNECT that tells the server why we end the connection over a
// failure of its making, MQTT 5.0 only (an MQTT 3.1.1 connection is simply
// closed): 0x82 for a protocol error or an invalid topic name, 0x81 for a
// malformed packet, 0x95 for a packet above our Maximum Packet Size, 0x93 for
// more QoS 1/2 messages than our Receive Maximum. None for any other ending.
std::optional<codec::DisconnectPacket> disconnect_reason_for(const MqttError& error, codec::ProtocolVersion version);

// The DISCONNECT that ends the connection when an AUTH from the server after
// the CONNACK could not be answered [MQTT-4.12.1-2]: 0x82 when the server
// had no business sending it (our CONNECT named no Authentication Method
// [MQTT-4.12.0-6], or a reason code only a client sends, Re-authenticate),
// else 0x80, our side giving up (no handler, or the handler refused or
// failed). `method_named`: our CONNECT carried an Authentication Method.
//
//   AUTH 0x18, no method in our CONNECT        -> DISCONNECT 0x82
//   AUTH 0x19                                   -> DISCONNECT 0x82
//   AUTH 0x18, method named, handler aborted    -> DISCONNECT 0x80
codec::DisconnectPacket session_auth_refusal(const codec::AuthPacket& auth, bool method_named);

}  // namespace quenlo::client::direct
