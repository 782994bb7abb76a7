/*
 * Decides whether an MQTT CONNECT is acceptable and builds the contents of the CONNACK that
 * answers it. check_connect turns the packet into either an identity or a refusal; the two Will
 * checks return a refusal or nothing, and take the client identifier only for their logs. A
 * refusal becomes a packet through refusal_connack, while the assigned identifier and the
 * response-information flag held in an identity are inputs for connack_properties. Nothing here
 * sends data: results are returned to the caller, and apart from logging the only shared state is
 * a pair of atomic counters.
 */
#include "broker/client_handler/connect/connect_rules.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "broker/client_handler/log_target.hpp"
#include "broker/config/broker_config.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"
#include "transport/certificate_names.hpp"

namespace quenlo::broker::client_handler::connect {
namespace {

// Four length bytes carry seven bits each, so the largest value is 128^4 - 1 = 268,435,455.
constexpr std::uint64_t kLargestRemainingLength = 268'435'455;

// Relaxed increments are enough for both counters: each caller needs a distinct number, and no
// other data is published through them. Keeping them apart means that naming a client for a
// redirect does not use up a number meant for a real session.
std::atomic<std::uint32_t> g_generated_ids{0};
std::atomic<std::uint64_t> g_redirect_names{0};

// Leaves both optional fields empty, so a plain refusal carries just a reason code for the wire
// and an error for the broker. A caller that has more to tell the client fills the field in
// afterwards, as the redirect in check_connect does.
ConnectRefusal refuse(codec::ReasonCode reason, MqttError error) {
    return ConnectRefusal{reason, std::nullopt, std::nullopt, std::move(error)};
}

}  // namespace

// fetch_add returns the value before the increment, so the first identifier in a process is
// "auto-0", the next "auto-1". Numbering starts again when the process restarts.
std::string generate_client_id() {
    return fmt::format("auto-{}", g_generated_ids.fetch_add(1, std::memory_order_relaxed));
}

// Checks run in a fixed order and the first failure decides the reason code: protocol version,
// redirect, identifier syntax, then certificate binding. The Will is not examined here;
// check_will_limits and check_will_topic do that.
std::variant<ConnectRefusal, ConnectIdentity> check_connect(const codec::ConnectPacket& connect,
                                                            const config::BrokerConfig& config,
                                                            const ConnectTransportFacts& transport) {
    const std::string peer(transport.peer);
    QLOG_DEBUG(kConnectTarget, "Processing CONNECT packet",
               {{"client_id", connect.client_id},
                {"addr", peer},
                {"protocol_version", std::to_string(connect.protocol_level)},
                {"clean_start", connect.clean_start ? "true" : "false"},
                {"keep_alive", std::to_string(connect.keep_alive)}});

    const auto version = codec::version_from_level(connect.protocol_level);
    if (!version) {
        QLOG_INFO(kConnectTarget, "Rejecting connection: unsupported protocol version",
                  {{"protocol_version", std::to_string(connect.protocol_level)}, {"addr", peer}});
        return refuse(codec::ReasonCode::UnsupportedProtocolVersion, MqttError(ErrorKind::UnsupportedProtocolVersion));
    }
    QLOG_DEBUG(kConnectTarget,
               fmt::format("Client using MQTT v{}", *version == codec::ProtocolVersion::V5 ? "5.0" : "3.1.1"),
               {{"protocol_version", std::to_string(connect.protocol_level)}, {"addr", peer}});

    // Redirecting comes before the identity is built, so a redirected client gets no assigned
    // identifier. The name made up for an empty identifier serves only to pick a backend and is
    // never reported to the client. When select_backend returns null, the connection carries on as
    // a local one.
    if (config.load_balancer) {
        const std::string name = connect.client_id.empty()
                                     ? fmt::format("auto-{}", g_redirect_names.fetch_add(1, std::memory_order_relaxed))
                                     : connect.client_id;
        if (const std::string* backend = config.load_balancer->select_backend(name)) {
            QLOG_INFO(kConnectTarget, "Redirecting client to backend",
                      {{"client_id", connect.client_id}, {"backend", *backend}, {"addr", peer}});
            ConnectRefusal r = refuse(codec::ReasonCode::UseAnotherServer, MqttError(ErrorKind::UseAnotherServer));
            r.server_reference = *backend;
            return r;
        }
    }

    ConnectIdentity id;
    id.version = *version;
    // An absent property takes its MQTT 5 default: problem information counts as wanted (1),
    // response information as not wanted (0).
    id.request_problem_information =
        connect.properties.integer(codec::PropertyId::RequestProblemInformation).value_or(1) != 0;
    id.request_response_information =
        connect.properties.integer(codec::PropertyId::RequestResponseInformation).value_or(0) != 0;

    id.client_id = connect.client_id;
    // assigned_client_id is set only on this path. Its presence later tells connack_properties
    // that the client has to be told its name; an identifier chosen by the client is not echoed.
    // The generated name still passes through the checks below.
    if (id.client_id.empty()) {
        id.client_id = generate_client_id();
        id.assigned_client_id = id.client_id;
        QLOG_DEBUG(kConnectTarget, fmt::format("Generated client ID '{}' for empty client ID", id.client_id));
    }

    // Sessions may be kept in files named after the identifier: "." and ".."
    // name no file of their own.
    if (!codec::validate_client_id(id.client_id) || id.client_id == "." || id.client_id == "..") {
        QLOG_WARN(kConnectTarget, "Rejecting connection: invalid client identifier",
                  {{"client_id", id.client_id}, {"addr", peer}});
        return refuse(codec::ReasonCode::ClientIdentifierNotValid,
                      MqttError(ErrorKind::InvalidClientId, id.client_id));
    }

    // The prefix claims an identity proven by a certificate, so the claim fails at once without a
    // verified one. The answer is NotAuthorized rather than ClientIdentifierNotValid, because the
    // identifier is well formed and only the right to use it is lacking.
    if (id.client_id.starts_with("cert:") && !transport.verified_client_certificate) {
        QLOG_WARN(kConnectTarget, "Rejecting cert: client ID on connection without verified client certificate",
                  {{"client_id", id.client_id}, {"transport", std::string(transport.kind_name)}, {"addr", peer}});
        return refuse(codec::ReasonCode::NotAuthorized, MqttError(ErrorKind::AuthenticationFailed));
    }
    // Any holder of some valid certificate must not claim another device's identity.
    if (id.client_id.starts_with(quenlo::transport::kCertificateIdPrefix) &&
        !quenlo::transport::certificate_names_identity(id.client_id, transport.certificate_names)) {
        QLOG_WARN(kConnectTarget, "Rejecting cert: client ID that the client certificate does not name",
                  {{"client_id", id.client_id}, {"transport", std::string(transport.kind_name)}, {"addr", peer}});
        return refuse(codec::ReasonCode::NotAuthorized, MqttError(ErrorKind::AuthenticationFailed));
    }
    return id;
}

std::optional<ConnectRefusal> check_will_limits(const codec::ConnectPacket& connect,
                                                const config::BrokerConfig& config, std::string_view client_id) {
    if (!connect.will) return std::nullopt;
    // QoS is tested before retain, so a Will that breaks both limits is answered with
    // QoSNotSupported. With maximum_qos 1, a Will at QoS 1 passes and one at QoS 2 is refused.
    const auto will_qos = codec::qos_value(connect.will->qos);
    if (will_qos > config.maximum_qos) {
        QLOG_INFO(kConnectTarget, "Rejecting connection: Will QoS exceeds server maximum",
                  {{"client_id", std::string(client_id)},
                   {"will_qos", std::to_string(will_qos)},
                   {"maximum_qos", std::to_string(config.maximum_qos)}});
        return refuse(codec::ReasonCode::QoSNotSupported, MqttError::protocol("Will QoS exceeds server maximum"));
    }
    if (connect.will->retain && !config.retain_available) {
        QLOG_INFO(kConnectTarget, "Rejecting connection: Will Retain not supported",
                  {{"client_id", std::string(client_id)}});
        return refuse(codec::ReasonCode::RetainNotSupported, MqttError::protocol("Retain not supported"));
    }
    return std::nullopt;
}

std::optional<ConnectRefusal> check_will_topic(const codec::ConnectPacket& connect, std::string_view client_id) {
    if (!connect.will) return std::nullopt;
    Result<void> valid = codec::check_topic_name(connect.will->topic);
    // The response topic is checked only if the Will topic passed, so valid keeps the first error
    // found, and that error goes into the refusal.
    if (valid && connect.will->properties.response_topic)
        valid = codec::check_topic_name(*connect.will->properties.response_topic);
    if (valid) return std::nullopt;
    QLOG_INFO(kConnectTarget, "Rejecting connection: invalid Will Topic",
              {{"client_id", std::string(client_id)}, {"will_topic", connect.will->topic}});
    return refuse(codec::ReasonCode::TopicNameInvalid, valid.error());
}

// Works from the raw level, not a parsed version, so a CONNACK can be encoded even for a level
// check_connect rejects: 3 and 4 give the 3.1.1 form, 5 and above the 5.0 form.
codec::ProtocolVersion connack_form(std::uint8_t protocol_level) {
    return protocol_level < 5 ? codec::ProtocolVersion::V311 : codec::ProtocolVersion::V5;
}

codec::ConnackPacket refusal_connack(const ConnectRefusal& refusal, bool request_problem_information) {
    codec::ConnackPacket ack;
    ack.session_present = false;
    ack.reason_code = refusal.reason;
    if (refusal.server_reference) {
        (void)ack.properties.add_string(codec::PropertyId::ServerReference, *refusal.server_reference);
    }
    // The reason string is problem information, so it is left out when the client opted out. The
    // server reference above does not depend on that choice, since a redirected client needs it to
    // know where to go.
    if (refusal.reason_string && request_problem_information) {
        (void)ack.properties.add_string(codec::PropertyId::ReasonString, *refusal.reason_string);
    }
    return ack;
}

ConnackProperties connack_properties(const config::BrokerConfig& config,
                                     const std::optional<std::string>& assigned_client_id,
                                     bool request_response_information, std::string_view client_id) {
    using codec::PropertyId;
    ConnackProperties out;
    auto& p = out.properties;
    if (assigned_client_id) {
        QLOG_DEBUG(kConnectTarget, fmt::format("Setting assigned client ID in CONNACK: {}", *assigned_client_id));
        (void)p.add_string(PropertyId::AssignedClientIdentifier, *assigned_client_id);
    }
    (void)p.add_integer(PropertyId::TopicAliasMaximum, config.topic_alias_maximum);
    (void)p.add_integer(PropertyId::RetainAvailable, config.retain_available ? 1 : 0);
    // No MQTT packet is larger than the largest Remaining Length, and clients
    // (paho among them) refuse a larger announcement.
    (void)p.add_integer(PropertyId::MaximumPacketSize,
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(config.max_packet_size, kLargestRemainingLength)));
    (void)p.add_integer(PropertyId::WildcardSubscriptionAvailable, config.wildcard_subscription_available ? 1 : 0);
    (void)p.add_integer(PropertyId::SubscriptionIdentifierAvailable, config.subscription_identifier_available ? 1 : 0);
    (void)p.add_integer(PropertyId::SharedSubscriptionAvailable, config.shared_subscription_available ? 1 : 0);
    // In MQTT 5 this property may only be 0 or 1, and its absence means QoS 2, so a maximum of 2
    // is expressed by leaving it out.
    if (config.maximum_qos < 2) (void)p.add_integer(PropertyId::MaximumQoS, config.maximum_qos);
    if (config.server_receive_maximum) (void)p.add_integer(PropertyId::ReceiveMaximum, *config.server_receive_maximum);
    if (config.server_keep_alive) {
        // The property is a two-byte integer, so the seconds are capped before the narrowing cast:
        // 70000 becomes 65535, where a bare cast would give 4464. The field and the property get
        // the same capped value, so the caller reads exactly what the client is told. Without a
        // configured value, neither is set.
        std::uint64_t secs = config.server_keep_alive->secs();
        if (secs > 65535) {
            QLOG_WARN(kConnectTarget,
                      fmt::format("Configured server_keep_alive {}s exceeds the u16 wire range; clamping to {}s", secs,
                                  65535));
            secs = 65535;
        }
        out.server_keep_alive = static_cast<std::uint16_t>(secs);
        (void)p.add_integer(PropertyId::ServerKeepAlive, static_cast<std::uint32_t>(secs));
        QLOG_DEBUG(kConnectTarget, "Broker overrode client keep-alive via ServerKeepAlive",
                   {{"client_id", std::string(client_id)}, {"negotiated_keep_alive_secs", std::to_string(secs)}});
    }
    // Needs both sides: a configured string and a client that asked for it in its CONNECT.
    if (config.response_information && request_response_information) {
        (void)p.add_string(PropertyId::ResponseInformation, *config.response_information);
    }
    return out;
}

BridgePeer bridge_peer(const codec::ConnectPacket& connect, std::string_view client_id,
                       const config::BrokerConfig& config) {
    // A declaration in the packet wins over a match by name, so a peer with both is reported as
    // Declared. Only the presence of the "bridge" user property counts, not its value. With no
    // configured bridges the search below finds nothing and the result is None.
    if (connect.bridge_mark || connect.properties.first_user_property("bridge")) return BridgePeer::Declared;
    const bool ours =
        std::ranges::any_of(config.bridges, [&](const config::BridgeConfig& b) { return b.client_id == client_id; });
    return ours ? BridgePeer::ByClientId : BridgePeer::None;
}

}  // namespace quenlo::broker::client_handler::connect
