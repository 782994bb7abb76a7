/*
 * Decides what an enhanced authentication exchange does next, without sending anything or calling
 * the provider itself. Client packets become a StepRequest for the caller to run, and the outcome
 * comes back through on_step_result, which alone advances stage_. A first login goes from
 * begin_connect through any number of Continue rounds to Established; a later re-authentication
 * runs through Reauthenticating and back to Established.
 */
#include "broker/client_handler/auth_exchange/auth_exchange.hpp"

#include <fmt/format.h>

#include "codec/auth_packets.hpp"

namespace quenlo::broker::client_handler::auth_exchange {
namespace {

using codec::ReasonCode;

// Without a disconnect code the violation carries only the error.
Violation protocol_error(std::string text, std::optional<ReasonCode> disconnect = std::nullopt) {
    return {MqttError::protocol(std::move(text)), disconnect};
}

Violation unexpected_reason(ReasonCode code) {
    return protocol_error(fmt::format("Unexpected AUTH reason code: {}", codec::reason_name(code)),
                          ReasonCode::ProtocolError);
}

// Copies the bytes so the request does not depend on the packet's lifetime. An absent property
// stays nullopt rather than becoming an empty vector.
std::optional<std::vector<std::uint8_t>> data_of(const codec::AuthPacket& auth) {
    auto data = auth.properties.binary(codec::PropertyId::AuthenticationData);
    if (!data) return std::nullopt;
    return std::vector<std::uint8_t>(data->span().begin(), data->span().end());
}

}  // namespace

// The flag marks the CONNECT's own step, whose result arrives before stage_ has become Connecting.
void AuthExchange::begin_connect(std::string method) {
    method_ = std::move(method);
    connect_step_pending_ = true;
}

PacketDecision AuthExchange::on_connect_phase_packet(const codec::Packet& packet) const {
    if (const auto* auth = std::get_if<codec::AuthPacket>(&packet)) return on_auth(*auth);
    if (std::holds_alternative<codec::DisconnectPacket>(packet)) return ClientLeft{};
    // Nothing but the exchange may happen before the CONNACK.
    return protocol_error(
        fmt::format("Unexpected {} packet during authentication", codec::packet_type_name(codec::packet_type(packet))),
        ReasonCode::ProtocolError);
}

// Validates without changing state: stage_ moves only when the step's result is known. The flag in
// StepRequest is true for a re-authentication start and false for a continuation.
PacketDecision AuthExchange::on_auth(const codec::AuthPacket& auth) const {
    const auto method = auth.properties.string(codec::PropertyId::AuthenticationMethod);
    if (!method) return protocol_error("AUTH packet missing authentication method");
    if (method_ && method->view() != *method_)
        return protocol_error("Authentication method mismatch", ReasonCode::BadAuthenticationMethod);

    switch (auth.reason_code) {
        case ReasonCode::ContinueAuthentication:
            // Only an exchange that the server asked to continue takes 0x18.
            if (stage_ != Stage::Connecting && stage_ != Stage::Reauthenticating) return unexpected_reason(auth.reason_code);
            return StepRequest{false, std::string(method->view()), data_of(auth)};
        case ReasonCode::ReAuthenticate:
            // Reauthenticating is accepted too, so a client may start over in the middle of a
            // re-authentication.
            if (stage_ != Stage::Established && stage_ != Stage::Reauthenticating)
                return protocol_error("Cannot re-authenticate before initial auth completes");
            return StepRequest{true, std::string(method->view()), data_of(auth)};
        default: return unexpected_reason(auth.reason_code);
    }
}

StepAction AuthExchange::on_step_result(const broker::auth::EnhancedAuthResult& result) {
    // Read before the branches below clear the flag and move stage_, since the same result status
    // is answered differently for a login and a re-authentication.
    const bool connecting = connect_step_pending_ || stage_ == Stage::Connecting;
    switch (result.status) {
        case broker::auth::EnhancedAuthStatus::Success: {
            connect_step_pending_ = false;
            stage_ = Stage::Established;
            // A login success yields no AUTH packet, only the user and data for the caller; a
            // re-authentication is answered with the AUTH packet built below.
            if (connecting) return ConnectAuthenticated{result.user_id, result.auth_method, result.auth_data};
            codec::AuthPacket success = codec::auth_success(result.auth_method);
            if (result.auth_data)
                (void)success.properties.add_binary(codec::PropertyId::AuthenticationData,
                                                    codec::SharedBytes::copy_of(*result.auth_data));
            return Reauthenticated{result.user_id, std::move(success)};
        }
        case broker::auth::EnhancedAuthStatus::Continue: {
            std::optional<codec::SharedBytes> data;
            if (result.auth_data) data = codec::SharedBytes::copy_of(*result.auth_data);
            // For example, a CONNECT answered with Continue enters Connecting, and the client's
            // next 0x18 then passes the stage check in on_auth.
            stage_ = connecting ? Stage::Connecting : Stage::Reauthenticating;
            connect_step_pending_ = false;
            return SendAuth{codec::auth_continue(result.auth_method, std::move(data))};
        }
        case broker::auth::EnhancedAuthStatus::Failed:
            break;
    }
    // A refusal must carry a failure code; a provider that says otherwise
    // is answered with nothing but the error.
    if (auto check = codec::auth_failure(result.reason_code, result.reason_string); !check)
        return Violation{check.error(), std::nullopt};
    // Before login completes the refusal goes out as a refused connect with the reason text;
    // afterwards it is a violation with the provider's code as the disconnect reason.
    if (connecting) return RefuseConnect{result.reason_code, result.reason_string};
    return Violation{MqttError(ErrorKind::AuthenticationFailed), result.reason_code};
}

}  // namespace quenlo::broker::client_handler::auth_exchange
