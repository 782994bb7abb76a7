#pragma once
// The decisions of CONNECT handling that need neither the network nor a
// provider: protocol version, redirect, client identifier, "cert:" names,
// will limits and will topic, the refusal CONNACK and the properties of an
// accepting CONNACK. The connection task (handle_connect.cpp) runs them in
// order around authentication and the session.
//
//   auto checked = check_connect(connect, config, {transport.has_verified_client_certificate(), "TCP"});
//   if (auto* r = std::get_if<ConnectRefusal>(&checked)) write(refusal_connack(*r, form, rpi)), end with r->error;
//
// Std-only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "codec/packet.hpp"
#include "codec/property.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::config {
struct BrokerConfig;
}

namespace quenlo::broker::client_handler::connect {

// A CONNECT that is answered with a failing CONNACK and then closed.
struct ConnectRefusal {
    codec::ReasonCode reason;
    // Sent only in the MQTT 5.0 form and when the client asked for problem information.
    std::optional<std::string> reason_string;
    std::optional<std::string> server_reference;  // 0x1C, with 0x9C
    MqttError error;                              // what the connection ends with
};

// A CONNECT that passed the checks before authentication.
struct ConnectIdentity {
    std::string client_id;
    // The identifier the broker made up for an empty one (Assigned Client Identifier).
    std::optional<std::string> assigned_client_id;
    codec::ProtocolVersion version = codec::ProtocolVersion::V5;
    bool request_problem_information = true;    // 0x17, absent = 1
    bool request_response_information = false;  // 0x19, absent = 0
};

struct ConnectTransportFacts {
    bool verified_client_certificate = false;  // TLS only, and only when verified
    std::string_view kind_name;                // "TCP", "TLS", "WebSocket"
    std::string_view peer;                     // for log lines
    // The names of the verified certificate (TLS only); a "cert:" identifier
    // must be one of them.
    std::span<const std::string> certificate_names = {};
};

// Protocol version, redirect, request flags, identifier generation and
// check (the codec's rule, and neither "." nor ".."), "cert:" identifiers; in
// this order, the first refusal wins.
std::variant<ConnectRefusal, ConnectIdentity> check_connect(const codec::ConnectPacket& connect,
                                                            const config::BrokerConfig& config,
                                                            const ConnectTransportFacts& transport);

// "auto-0", "auto-1", ... (process-wide, wrapping at 2^32).
std::string generate_client_id();

// Will QoS above `maximum_qos` (0x9B) or will retain without retain support (0x9A).
std::optional<ConnectRefusal> check_will_limits(const codec::ConnectPacket& connect,
                                                const config::BrokerConfig& config, std::string_view client_id);

// A will topic (or will Response Topic) that is no valid PUBLISH topic name:
// 0x90. The will is published as a PUBLISH, which subscribers would find
// malformed. An MQTT 3.1.1 client has no return code for it: its connection
// is closed without a CONNACK.
std::optional<ConnectRefusal> check_will_topic(const codec::ConnectPacket& connect, std::string_view client_id);

// The form a CONNACK is written in for a CONNECT of this protocol level: a
// client speaking 3.1.1 (or older) reads only the 3.1.1 form with its return
// code; every other level gets the 5.0 form.
codec::ProtocolVersion connack_form(std::uint8_t protocol_level);

// The failing CONNACK: session present 0, the refusal's reason, its Server
// Reference, and its Reason String when the client wants problem information.
codec::ConnackPacket refusal_connack(const ConnectRefusal& refusal, bool request_problem_information);

// Whether the connecting client is another broker's bridge, and how it is
// known. What came in over a bridge is not sent on to one, and a bridge gets
// the retain flag of its messages as published.
enum class BridgePeer : std::uint8_t {
    None,
    // Its client identifier is one this broker's own bridges use (the same
    // application's bridge without the mark, or a bridge led back to this
    // broker). Such a bridge may expect its own messages back, as any 3.1.1
    // client subscribed to them gets them.
    ByClientId,
    // It says so: the marked protocol level of a 3.1.1 (or 3.1) CONNECT, or
    // the user property "bridge" of an MQTT 5.0 one. Its own messages are
    // never sent back to it.
    Declared,
};
BridgePeer bridge_peer(const codec::ConnectPacket& connect, std::string_view client_id,
                       const config::BrokerConfig& config);

// The properties of an accepting MQTT 5.0 CONNACK, in the order clients see
// them, and the keep alive the broker imposes (Server Keep Alive), if any.
struct ConnackProperties {
    codec::Properties properties;
    std::optional<std::uint16_t> server_keep_alive;
};
ConnackProperties connack_properties(const config::BrokerConfig& config,
                                     const std::optional<std::string>& assigned_client_id,
                                     bool request_response_information, std::string_view client_id);

}  // namespace quenlo::broker::client_handler::connect
