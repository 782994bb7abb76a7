#pragma once
// The rules of enhanced authentication on one connection, without I/O: fed
// the client's packets and the provider's answers, it says what to write and
// whether the connection goes on. The connection task performs the actions.
//
// Stages:
//   None              the CONNECT had no Authentication Method
//   Connecting        the provider asked to continue the CONNECT's exchange;
//                     the connection is not live: no CONNACK yet, only AUTH
//                     and DISCONNECT are accepted, under the CONNECT deadline
//   Established       enhanced authentication completed (CONNACK sent)
//   Reauthenticating  a re-authentication asked to continue
//
//   CONNECT(method M, data) -> provider: Continue  -> write AUTH 0x18, stage Connecting
//   AUTH 0x18 (M, data)     -> provider: Success   -> the CONNECT goes on to its CONNACK (M, data)
//                                      : Failed    -> CONNACK with the reason code [MQTT-4.12.0-4]
//   AUTH 0x19 (M, data)     -> provider: Success   -> new identity, AUTH 0x00
//                                      : Failed    -> DISCONNECT with the reason code [MQTT-4.12.1-2]
//
// Refused packets: an AUTH without method (protocol error), with another
// method than the CONNECT's (DISCONNECT 0x8C), 0x19 before the enhanced
// authentication completed, 0x18 when no exchange asked to continue, any
// other reason code (DISCONNECT 0x82); during Connecting any packet other
// than AUTH (DISCONNECT 0x82) — DISCONNECT from the client ends it quietly.
//
// Std-only; owned by one connection task.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "broker/auth/auth_provider.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::client_handler::auth_exchange {

enum class Stage : std::uint8_t { None, Connecting, Established, Reauthenticating };

// Ask the provider: `reauthenticate` for AUTH 0x19, `authenticate_enhanced` otherwise.
struct StepRequest {
    bool reauthenticate = false;
    std::string method;
    std::optional<std::vector<std::uint8_t>> data;
};

// The packet ends the connection: the error it ends with, and the reason of a
// DISCONNECT to write first (MQTT 5.0 only), if any.
struct Violation {
    MqttError error;
    std::optional<codec::ReasonCode> disconnect;
};

// The client sent DISCONNECT during the CONNECT's exchange.
struct ClientLeft {};

// Write this AUTH packet and wait for the client's next one.
struct SendAuth {
    codec::AuthPacket packet;
};
// The CONNECT's exchange succeeded: go on with the CONNECT under this
// identity. The CONNACK carries the method and the provider's last data (the
// server's proof of a challenge-response exchange).
struct ConnectAuthenticated {
    std::optional<std::string> user_id;
    std::string auth_method;
    std::optional<std::vector<std::uint8_t>> auth_data;
};
// A re-authentication succeeded: this identity from now on; write `packet`
// (AUTH 0x00 with the method and the provider's last data).
struct Reauthenticated {
    std::optional<std::string> user_id;
    codec::AuthPacket packet;
};
// The CONNECT's exchange failed: answer with a refusal CONNACK.
struct RefuseConnect {
    codec::ReasonCode reason;
    std::optional<std::string> reason_string;
};

using PacketDecision = std::variant<StepRequest, Violation, ClientLeft>;
using StepAction = std::variant<SendAuth, ConnectAuthenticated, Reauthenticated, RefuseConnect, Violation>;

class AuthExchange {
public:
    AuthExchange() = default;

    // The CONNECT carried this Authentication Method; its first step is next.
    void begin_connect(std::string method);

    Stage stage() const { return stage_; }
    const std::optional<std::string>& method() const { return method_; }

    // A packet read while the CONNECT's exchange continues (stage Connecting).
    PacketDecision on_connect_phase_packet(const codec::Packet& packet) const;
    // An AUTH packet on a live connection.
    PacketDecision on_auth(const codec::AuthPacket& auth) const;

    // The provider's answer to the step last asked for; moves the stage on.
    StepAction on_step_result(const broker::auth::EnhancedAuthResult& result);

private:
    Stage stage_ = Stage::None;
    std::optional<std::string> method_;
    bool connect_step_pending_ = false;  // the answer expected is for the CONNECT's exchange
};

}  // namespace quenlo::broker::client_handler::auth_exchange
