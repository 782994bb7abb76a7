// The table of contents of a connection: the one switch from packet kind to
// its handler, and the one place where a handler's ending outcome becomes
// the answer the client gets (a CONNACK refusal, or a DISCONNECT with its reason
// for MQTT 5.0 clients; an MQTT 3.1.1 connection is simply closed, the
// protocol has no server DISCONNECT).

#include "broker/client_handler/client_handler.hpp"

#include <fmt/format.h>

#include "broker/client_handler/log_target.hpp"
#include "log/log.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::broker::client_handler {
namespace {
namespace asio = boost::asio;

// A packet a client may not send (a second CONNECT, or what only a server sends).
Outcome refuse_packet(std::string text) {
    return Outcome::end(MqttError::protocol(std::move(text)),
                        codec::DisconnectPacket{codec::ReasonCode::ProtocolError, {}});
}

}  // namespace

// The switch is no coroutine: each packet goes straight to its handler. As
// one, it kept a frame with room for every kind's packet and outcome at once
// (some 4 KB), allocated for every packet.
ClientHandler::Handled ClientHandler::handle_packet(codec::Packet&& packet) {
    switch (codec::packet_type(packet)) {
        case codec::PacketType::Connect:
            return refuse_packet("Duplicate CONNECT");
        case codec::PacketType::Publish:
            return handle_publish(std::get<codec::PublishPacket>(std::move(packet)));
        case codec::PacketType::Puback:
            return handle_ack(publish::AckKind::Puback, std::get<codec::PubackPacket>(packet).packet_id);
        case codec::PacketType::Pubrec:
            return handle_ack(publish::AckKind::Pubrec, std::get<codec::PubrecPacket>(packet).packet_id);
        case codec::PacketType::Pubrel:
            return handle_ack(publish::AckKind::Pubrel, std::get<codec::PubrelPacket>(packet).packet_id);
        case codec::PacketType::Pubcomp:
            return handle_ack(publish::AckKind::Pubcomp, std::get<codec::PubcompPacket>(packet).packet_id);
        case codec::PacketType::Subscribe:
            return handle_subscribe(std::get<codec::SubscribePacket>(std::move(packet)));
        case codec::PacketType::Unsubscribe:
            return handle_unsubscribe(std::get<codec::UnsubscribePacket>(std::move(packet)));
        case codec::PacketType::Pingreq: return Outcome::reply(codec::PingrespPacket{});
        case codec::PacketType::Disconnect:
            return handle_disconnect(std::get<codec::DisconnectPacket>(std::move(packet)));
        case codec::PacketType::Auth:
            return handle_auth(std::get<codec::AuthPacket>(std::move(packet)));
        case codec::PacketType::Connack:
        case codec::PacketType::Suback:
        case codec::PacketType::Unsuback:
        case codec::PacketType::Pingresp:
            break;
    }
    // Only a server sends the rest.
    QLOG_WARN(kTarget, "Unexpected packet type");
    return refuse_packet(fmt::format("Unexpected {} from client", codec::packet_type_name(codec::packet_type(packet))));
}

asio::awaitable<MqttError> ClientHandler::answer_end(Outcome end) {
    if (end.packet()) {
        const bool connack = std::holds_alternative<codec::ConnackPacket>(*end.packet());
        // A CONNACK goes out in the form the CONNECT asked for (set before the
        // failure); a DISCONNECT exists only in MQTT 5.0.
        if (connack || version_ == codec::ProtocolVersion::V5) {
            if (has_output()) (void)co_await writer().flush(transport_);
            auto w = co_await transport::packet_io::write_packet(transport_, *end.packet(), version_);
            if (!w) co_return w.error();
        }
    }
    co_return std::move(end.error());
}

}  // namespace quenlo::broker::client_handler
