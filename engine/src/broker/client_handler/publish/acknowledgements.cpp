/*
 * Turns a client's acknowledgement and what is held under its identifier into a decision, or a
 * failure into log text and an ending outcome. Nothing here keeps state or performs I/O:
 * decide_ack fills an AckDecision from its arguments alone, and the caller carries it out. When a
 * stored record then cannot be changed, record_failure_log words that from the same Record value;
 * when a released message cannot be routed, unrouted_release and unrouted_release_log take over.
 */
#include "broker/client_handler/publish/acknowledgements.hpp"

#include "broker/client_handler/publish/publish_rules.hpp"

namespace quenlo::broker::client_handler::publish {

AckDecision decide_ack(AckKind kind, std::uint16_t packet_id, const HeldUnder& held) {
    using Window = AckDecision::Window;
    using Record = AckDecision::Record;
    AckDecision d;
    // Without a store each record change collapses to Keep here, while the window still moves.
    const auto record = [&](Record r) { return held.stored ? r : Record::Keep; };
    switch (kind) {
        case AckKind::Puback:
            if (held.sent) {
                d.window = Window::Release;
                // A string literal, so the view stays valid after the decision is returned.
                d.released_log = "Released outbound flow control quota on PUBACK";
            }
            break;
        case AckKind::Pubrec:
            if (held.sent) {
                d.window = Window::AwaitPubcomp;
                d.record = record(Record::AwaitPubcomp);
            }
            // Outside the if: an unknown identifier is answered too, so the client can finish with
            // PUBCOMP, which then finds nothing sent and changes nothing.
            d.reply = codec::PubrelPacket{packet_id};
            break;
        case AckKind::Pubrel:
            if (held.received) {
                d.window = Window::ReleaseReceived;
                d.record = record(Record::RemoveReceived);
                d.reply = codec::PubcompPacket{packet_id};
            } else {
                d.reply = codec::PubcompPacket{packet_id, codec::ReasonCode::PacketIdentifierNotFound, {}};
            }
            break;
        case AckKind::Pubcomp:
            if (held.sent) {
                d.window = Window::Release;
                d.record = record(Record::RemoveSent);
                d.released_log = "Released outbound flow control quota on PUBCOMP";
            }
            break;
    }
    return d;
}

std::string record_failure_log(AckDecision::Record record, std::uint16_t packet_id, std::string_view error) {
    std::string text;
    switch (record) {
        case AckDecision::Record::Keep:
            return text;
        case AckDecision::Record::AwaitPubcomp:
            text = "failed to update inflight phase for ";
            break;
        case AckDecision::Record::RemoveSent:
            text = "failed to remove outbound inflight ";
            break;
        case AckDecision::Record::RemoveReceived:
            text = "failed to remove inbound inflight ";
            break;
    }
    text += std::to_string(packet_id);
    text += ": ";
    text += error;
    return text;
}

Outcome unrouted_release(MqttError error) {
    // Read before the next line moves the error away.
    const codec::ReasonCode reason = storage_refusal(error).reason;
    return Outcome::end(std::move(error), codec::DisconnectPacket{reason, {}});
}

std::string unrouted_release_log(std::uint16_t packet_id, std::string_view client_id, std::string_view error) {
    std::string text = "QoS 2 message ";
    text += std::to_string(packet_id);
    text += " from ";
    text += client_id;
    text += " not stored: ";
    text += error;
    return text;
}

}  // namespace quenlo::broker::client_handler::publish
