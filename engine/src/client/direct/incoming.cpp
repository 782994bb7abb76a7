/*
 * Decides what a packet from the server leads to, without doing any I/O. prepare_incoming works on
 * the packet alone, resolving the alias, checking names and decoding the payload. decide_incoming
 * then consults the window of held QoS 2 identifiers and returns the answer to send and whether to
 * deliver. The order matters: the decision does not check topics again and relies on the first
 * step. The last two functions choose the DISCONNECT for a connection that ends in failure.
 */
#include "client/direct/incoming.hpp"

#include "client/client_errors.hpp"
#include "codec/topic.hpp"

namespace quenlo::client::direct {

namespace {

template <typename Ack>
codec::Packet ack(std::uint16_t id) {
    Ack a;
    a.packet_id = id;
    return a;
}

// The payload as the codec of its Content Type decodes it; unchanged without
// a registry, a Content Type or a codec for it. The Content Type stays.
Result<void> decode_payload(const payload::CodecRegistry* codecs, codec::PublishPacket& publish) {
    if (!codecs) return {};
    auto content_type = publish.properties.string(codec::PropertyId::ContentType);
    if (!content_type) return {};
    auto codec = codecs->get(content_type->str());
    if (!codec) return {};
    // Runs before duplicates are recognised, so a retransmitted QoS 2 message is decoded again
    // although it is not delivered. A decoding failure is returned as the error of
    // prepare_incoming.
    auto decoded = codec->decode(publish.payload.span());
    if (!decoded) return fail(decoded.error());
    publish.payload = codec::SharedBytes::copy_of(*decoded);
    return {};
}

// With a window of two holding 5 and 6, a PUBLISH with identifier 7 is refused at QoS 1 and QoS 2
// alike. Identifier 5 sent again at QoS 2 is not fresh, so it passes the full check, gets its
// PUBREC and is not delivered.
Result<IncomingDecision> decide_publish(session::InboundQos2Window& received, const codec::PublishPacket& publish) {
    IncomingDecision d;
    d.deliver = true;
    if (!publish.packet_id || publish.qos == codec::QoS::AtMostOnce) return d;
    const std::uint16_t id = *publish.packet_id;
    d.packet_id = id;
    // An identifier already held does not count twice.
    const bool fresh = !received.contains(id);
    if (fresh && received.full()) return fail(receive_maximum_exceeded());
    // A QoS 1 message takes no place in the window, since its PUBACK completes it. It is delivered
    // each time it arrives, as at-least-once allows.
    if (publish.qos == codec::QoS::AtLeastOnce) {
        d.reply = ack<codec::PubackPacket>(id);
        return d;
    }
    if (fresh) received.hold(id, {});
    d.reply = ack<codec::PubrecPacket>(id);
    d.deliver = fresh;  // a retransmission was delivered already
    return d;
}

}  // namespace

Result<void> check_server_publish(codec::PublishPacket& publish, session::TopicAliases& aliases) {
    // The alias comes first because the topic may be empty until it is resolved, and the name
    // check must see the topic that will be delivered.
    if (auto resolved = aliases.resolve(publish); !resolved) return resolved;
    if (auto r = codec::check_topic_name(publish.topic.view()); !r) return r;
    if (auto response = publish.properties.string(codec::PropertyId::ResponseTopic)) {
        if (auto r = codec::check_topic_name(response->view()); !r) return r;
    }
    return {};
}

Result<void> prepare_incoming(IncomingContext& context, codec::Packet& packet) {
    auto* publish = std::get_if<codec::PublishPacket>(&packet);
    if (!publish) return {};
    // Checked before decoding, so a PUBLISH that breaks the rules does not reach the user's codec.
    if (auto checked = check_server_publish(*publish, context.aliases); !checked) return checked;
    return decode_payload(context.codecs.get(), *publish);
}

Result<IncomingDecision> decide_incoming(session::InboundQos2Window& received, const codec::Packet& packet) {
    IncomingDecision d;
    switch (codec::packet_type(packet)) {
        case codec::PacketType::Publish: return decide_publish(received, std::get<codec::PublishPacket>(packet));
        case codec::PacketType::Pubrec: {
            const auto& rec = std::get<codec::PubrecPacket>(packet);
            d.packet_id = rec.packet_id;
            // A failing PUBREC ends the message, so no PUBREL follows and the decision carries
            // only the identifier.
            if (codec::is_failure(rec.reason_code)) return d;  // ended by the reader
            d.reply = ack<codec::PubrelPacket>(rec.packet_id);  // the reader has marked it awaiting PUBCOMP
            return d;
        }
        case codec::PacketType::Pubrel: {
            // Whether the identifier was held makes no difference to the answer. A server that
            // missed the first PUBCOMP repeats its PUBREL and needs another one to finish.
            d.packet_id = std::get<codec::PubrelPacket>(packet).packet_id;
            (void)received.release(d.packet_id);
            d.reply = ack<codec::PubcompPacket>(d.packet_id);
            return d;
        }
        // Only flagged here; handle_incoming_packet records the time, which keeps this function
        // free of clocks.
        case codec::PacketType::Pingresp: d.pingresp = true; return d;
        case codec::PacketType::Disconnect: return fail(MqttError::connection("Server disconnected"));
        // Only a client sends CONNECT, and the server's one CONNACK came in the handshake.
        case codec::PacketType::Connect: return fail(MqttError::protocol("CONNECT from the server"));
        case codec::PacketType::Connack: return fail(MqttError::protocol("Second CONNACK"));
        default: return d;  // nothing to answer
    }
}

std::optional<codec::DisconnectPacket> disconnect_reason_for(const MqttError& error, codec::ProtocolVersion version) {
    // In MQTT 3.1.1 a server sends no reason and a client's DISCONNECT has no field for one, so
    // there is nothing to tell.
    if (version != codec::ProtocolVersion::V5) return std::nullopt;
    codec::DisconnectPacket disconnect;
    switch (error.kind()) {
        case ErrorKind::ProtocolError:
        case ErrorKind::InvalidTopicName: disconnect.reason_code = codec::ReasonCode::ProtocolError; break;
        case ErrorKind::MalformedPacket: disconnect.reason_code = codec::ReasonCode::MalformedPacket; break;
        case ErrorKind::PacketTooLarge: disconnect.reason_code = codec::ReasonCode::PacketTooLarge; break;
        case ErrorKind::ReceiveMaximumExceeded:
            disconnect.reason_code = codec::ReasonCode::ReceiveMaximumExceeded;
            break;
        default: return std::nullopt;
    }
    return disconnect;
}

codec::DisconnectPacket session_auth_refusal(const codec::AuthPacket& auth, bool method_named) {
    // Only the reason code of the AUTH is looked at, not its properties. Success with a method
    // named gives UnspecifiedError, the same as a challenge would; without a method both give
    // ProtocolError.
    const bool server_may_send = auth.reason_code == codec::ReasonCode::Success ||
                                 auth.reason_code == codec::ReasonCode::ContinueAuthentication;
    codec::DisconnectPacket disconnect;
    disconnect.reason_code =
        method_named && server_may_send ? codec::ReasonCode::UnspecifiedError : codec::ReasonCode::ProtocolError;
    return disconnect;
}

}  // namespace quenlo::client::direct
