/*
 * Reads one connection's packets in a loop until a read or a packet fails. Each packet first goes
 * to a local step that completes waiting publishes, subscriptions and re-authentication; what that
 * step leaves open is passed to the general handler. On failure the server is sent a DISCONNECT
 * where the protocol version and the error call for one, and the connection is ended only after
 * that. Packets are taken strictly one at a time, so a slow handler delays the next read.
 */
#include "client/direct/reader.hpp"

#include "client/direct/handlers.hpp"
#include "client/direct/handshake.hpp"
#include "client/direct/incoming.hpp"
#include "client/log_target.hpp"
#include "codec/packet_fmt.hpp"
#include "log/log.hpp"

namespace quenlo::client::direct {

namespace asio = boost::asio;

namespace {

// A DISCONNECT written before the connection ends (MQTT 5.0 only); its own
// failure changes nothing.
asio::awaitable<void> say_why(Connection& connection, std::optional<codec::DisconnectPacket> disconnect) {
    // The version is tested here too, because the refusal built for a failed AUTH is made without
    // knowing it.
    if (!disconnect || connection.settings().version != codec::ProtocolVersion::V5 || !connection.is_open()) co_return;
    codec::Packet packet = std::move(*disconnect);
    (void)co_await connection.write(std::move(packet));
}

// A failure of the server's making is told to it before the connection ends.
asio::awaitable<void> answer_failure(Connection& connection, const MqttError& error) {
    co_await say_why(connection, disconnect_reason_for(error, connection.settings().version));
}

// Continues a re-authentication during the session. An error returned from here makes the reader
// loop stop, so only outcomes that should cost the connection may be failures.
asio::awaitable<Result<void>> handle_session_auth(ClientState& state, Connection& connection, const codec::AuthPacket& auth) {
    switch (auth.reason_code) {
        case codec::ReasonCode::Success:
            QLOG_INFO(kReaderTarget, "CLIENT: Re-authentication completed successfully");
            co_return Result<void>{};
        case codec::ReasonCode::ContinueAuthentication: {
            std::shared_ptr<AuthHandler> handler;
            std::optional<std::string> own_method;
            {
                // Copies both values so that the mutex is not held across the co_await below. The
                // copied shared pointer also keeps the handler alive while it works on the
                // challenge, even if the state's own pointer changes.
                std::lock_guard lock(state.mutex);
                handler = state.auth_handler;
                own_method = state.options.authentication_method;
            }
            if (!handler) co_return fail(MqttError(ErrorKind::AuthenticationFailed));
            auto method = auth.properties.string(codec::PropertyId::AuthenticationMethod);
            // Named first: GCC 12 copies a conditional temporary into the callee's
            // frame byte by byte, so its short text would point into a dead object.
            std::string method_name = method ? method->str() : std::string();
            auto challenge = authentication_data(auth.properties);
            auto answer = co_await handler->handle_challenge(std::move(method_name), std::move(challenge));
            if (!answer) co_return fail(answer.error());
            if (auto* more = std::get_if<AuthContinue>(&*answer)) {
                // The reply names the method from our own options, not the one the server put in
                // its AUTH.
                co_return co_await connection.write(auth_continue(own_method, more->data));
            }
            // Nothing is written in this case.
            if (std::holds_alternative<AuthSuccess>(*answer)) {
                QLOG_DEBUG(kReaderTarget, "CLIENT: Auth handler indicated success for re-auth challenge");
                co_return Result<void>{};
            }
            // Continue and success have returned by now, so the answer must be an abort. A further
            // alternative in the variant would make this get throw and needs its own branch above.
            QLOG_WARN(kReaderTarget, "CLIENT: Re-auth aborted: " + std::get<AuthAbort>(*answer).reason);
            co_return fail(MqttError(ErrorKind::AuthenticationFailed));
        }
        default:
            QLOG_WARN(kReaderTarget, fmt::format("CLIENT: Re-authentication failed with reason: {}",
                                                 codec::reason_name(auth.reason_code)));
            co_return fail(MqttError(ErrorKind::AuthenticationFailed));
    }
}

// The reader's own part of one packet: true when it was settled here.
asio::awaitable<std::optional<Result<void>>> settle(ClientState& state, Connection& connection, codec::Packet& packet) {
    using R = std::optional<Result<void>>;
    // The result has three meanings for the loop: empty passes the packet to the general handler,
    // success moves on to the next packet, and an error ends the reader.
    switch (codec::packet_type(packet)) {
        case codec::PacketType::Puback: {
            const auto& ack = std::get<codec::PubackPacket>(packet);
            finish_outgoing(state, connection, ack.packet_id, &state.pending_pubacks, ack.reason_code);
            co_return R(Result<void>{});
        }
        case codec::PacketType::Pubrec: {
            const auto& rec = std::get<codec::PubrecPacket>(packet);
            // An accepted PUBREC is only the middle of a QoS 2 exchange: progress is noted and the
            // packet is passed on for its PUBREL. A rejected one is the end, as no PUBCOMP will
            // follow, so the entry in `pending_pubcomps` is finished with the reason given here.
            if (!codec::is_failure(rec.reason_code)) {
                outgoing_received(state, connection, rec.packet_id);
                co_return R{};  // the handlers answer PUBREL
            }
            QLOG_DEBUG(kReaderTarget, "QoS 2 PUBREC rejected",
                       {{"packet_id", std::to_string(rec.packet_id)},
                        {"reason_code", std::to_string(codec::reason_value(rec.reason_code))}});
            finish_outgoing(state, connection, rec.packet_id, &state.pending_pubcomps, rec.reason_code);
            co_return R(Result<void>{});
        }
        case codec::PacketType::Pubcomp: {
            const auto& comp = std::get<codec::PubcompPacket>(packet);
            finish_outgoing(state, connection, comp.packet_id, &state.pending_pubcomps, comp.reason_code);
            co_return R(Result<void>{});
        }
        case codec::PacketType::Suback: {
            auto& ack = std::get<codec::SubackPacket>(packet);
            // An acknowledgement nobody waits for is not settled here and goes to the general
            // handler.
            if (state.pending_subacks.complete(ack.packet_id, ack)) co_return R(Result<void>{});
            co_return R{};
        }
        case codec::PacketType::Unsuback: {
            auto& ack = std::get<codec::UnsubackPacket>(packet);
            if (state.pending_unsubacks.complete(ack.packet_id, ack)) co_return R(Result<void>{});
            co_return R{};
        }
        case codec::PacketType::Auth: {
            const auto& auth = std::get<codec::AuthPacket>(packet);
            QLOG_DEBUG(kReaderTarget, fmt::format("CLIENT: Received AUTH during session with reason: {}",
                                                  codec::reason_name(auth.reason_code)));
            auto handled = co_await handle_session_auth(state, connection, auth);
            if (!handled) {
                QLOG_ERROR(kReaderTarget, "Error handling AUTH packet: " + handled.error().to_string());
                bool method_named = false;
                {
                    // A scope of its own, so that the lock is released before the DISCONNECT is
                    // written.
                    std::lock_guard lock(state.mutex);
                    method_named = state.options.authentication_method.has_value();
                }
                co_await say_why(connection, session_auth_refusal(auth, method_named));
            }
            // AUTH is settled here whatever the outcome, and is the one packet type whose settling
            // can fail.
            co_return R(std::move(handled));
        }
        default: co_return R{};
    }
}

}  // namespace

asio::awaitable<void> packet_reader_task(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> connection) {
    QLOG_DEBUG("quenlo::client::direct", "📦 PACKET READER - Task starting");
    QLOG_DEBUG(kReaderTarget, "Packet reader task started and ready to process incoming packets");
    for (;;) {
        auto packet = co_await connection->read();
        if (!packet) {
            if (state->connected.load() && connection->is_open())
                QLOG_DEBUG(kReaderTarget, "Connection closed or error reading packet: " + packet.error().to_string());
            // Recorded before the DISCONNECT is sent, because that write can suspend this task and
            // the keep-alive task may record an end as well. If the connection is already closed,
            // the read error is only a result of that and is not recorded.
            if (connection->is_open()) connection->record_end({packet.error(), connection->undecodable_packet()});
            co_await answer_failure(*connection, packet.error());
            break;
        }
        // Checked first so that packets are not formatted when tracing is off.
        if (log::enabled(log::Level::Trace, kReaderTarget))
            QLOG_TRACE(kReaderTarget, fmt::format("Received packet: {}", *packet));
        auto settled = co_await settle(*state, *connection, *packet);
        if (settled) {
            // Leaves without another DISCONNECT, since the AUTH branch has already sent the one
            // that applies.
            if (!*settled) break;  // logged by settle
            continue;
        }
        // Taken now because the packet is moved into the handler, while a failure has to be
        // recorded with the type that caused it.
        const codec::PacketType kind = codec::packet_type(*packet);
        auto handled = co_await handle_incoming_packet(*state, *connection, std::move(*packet));
        if (!handled) {
            QLOG_ERROR(kReaderTarget, "Error handling packet: " + handled.error().to_string());
            if (connection->is_open()) connection->record_end({handled.error(), kind});
            co_await answer_failure(*connection, handled.error());
            break;
        }
    }
    // Comes after the loop so that any DISCONNECT has been written while the connection was still
    // open.
    end_connection(*state, *connection);
    QLOG_DEBUG("quenlo::client::direct", "📦 PACKET READER - Task exited");
}

}  // namespace quenlo::client::direct
