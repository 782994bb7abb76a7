// The table of contents of a connection: the one switch from packet kind to
// its handler, and the one place where a handler's failure becomes the
// answer the client gets (a CONNACK refusal, or a DISCONNECT with its reason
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
}  // namespace

// The switch is no coroutine: each packet goes straight to its handler's
// coroutine. As one, it kept a frame with room for every kind's packet and
// outcome at once (some 4 KB), allocated for every packet.
asio::awaitable<Handled> ClientHandler::handle_packet(codec::Packet&& packet) {
    switch (codec::packet_type(packet)) {
        case codec::PacketType::Connect:
            return outcome(Failure(MqttError::protocol("Duplicate CONNECT"),
                                   codec::DisconnectPacket{codec::ReasonCode::ProtocolError, {}}));
        case codec::PacketType::Publish:
            return handle_publish(std::get<codec::PublishPacket>(std::move(packet)));
        case codec::PacketType::Puback:
            return handled_after(handle_puback(std::get<codec::PubackPacket>(packet).packet_id));
        case codec::PacketType::Pubrec:
            return handled_unless_failed(handle_pubrec(std::get<codec::PubrecPacket>(packet).packet_id));
        case codec::PacketType::Pubrel:
            return handle_pubrel(std::get<codec::PubrelPacket>(packet).packet_id);
        case codec::PacketType::Pubcomp:
            return handled_after(handle_pubcomp(std::get<codec::PubcompPacket>(packet).packet_id));
        case codec::PacketType::Subscribe:
            return handle_subscribe(std::get<codec::SubscribePacket>(std::move(packet)));
        case codec::PacketType::Unsubscribe:
            return handle_unsubscribe(std::get<codec::UnsubscribePacket>(std::move(packet)));
        case codec::PacketType::Pingreq:
            if (auto r = writer().append(codec::PingrespPacket{}); !r) return outcome(Failure(r.error()));
            return outcome(Handled{});
        case codec::PacketType::Disconnect:
            return outcome(handle_disconnect(std::get<codec::DisconnectPacket>(packet)));
        case codec::PacketType::Auth:
            return handle_auth(std::get<codec::AuthPacket>(std::move(packet)));
        case codec::PacketType::Connack:
        case codec::PacketType::Suback:
        case codec::PacketType::Unsuback:
        case codec::PacketType::Pingresp:
            // Only a server sends these.
            QLOG_WARN(kTarget, "Unexpected packet type");
            return outcome(Failure(MqttError::protocol(fmt::format("Unexpected {} from client",
                                                                   codec::packet_type_name(codec::packet_type(packet)))),
                                   codec::DisconnectPacket{codec::ReasonCode::ProtocolError, {}}));
    }
    return outcome(Handled{});
}

asio::awaitable<Handled> ClientHandler::outcome(Handled handled) { co_return handled; }

asio::awaitable<Handled> ClientHandler::handled_after(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return Handled{};
}

asio::awaitable<Handled> ClientHandler::handled_unless_failed(asio::awaitable<Result<void>> work) {
    auto r = co_await std::move(work);
    if (!r) co_return Failure(r.error());
    co_return Handled{};
}

asio::awaitable<MqttError> ClientHandler::answer_failure(Failure failure) {
    if (failure.answer) {
        const bool connack = std::holds_alternative<codec::ConnackPacket>(*failure.answer);
        // A CONNACK goes out in the form the CONNECT asked for (set before the
        // failure); a DISCONNECT exists only in MQTT 5.0.
        if (connack || version_ == codec::ProtocolVersion::V5) {
            if (has_output()) (void)co_await writer().flush(transport_);
            auto w = co_await transport::packet_io::write_packet(transport_, *failure.answer, version_);
            if (!w) co_return w.error();
        }
    }
    co_return std::move(failure.error);
}

}  // namespace quenlo::broker::client_handler
