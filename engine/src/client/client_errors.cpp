/*
 * Turns reason codes and the client's own failure conditions into MqttError values, and reads the
 * code back out of a refused connection.
 */
#include "client/client_errors.hpp"

#include <string>
#include <string_view>

namespace quenlo::client {

MqttError connection_refused(codec::ReasonCode code) {
    return MqttError::connection_refused(std::string(codec::reason_name(code)), codec::reason_value(code));
}

std::optional<codec::ReasonCode> refusal_code(const MqttError& error) {
    if (error.kind() != ErrorKind::ConnectionRefused) return std::nullopt;
    const auto code = error.reason_code();
    // A refusal made from a name alone has no code, and a number outside the known reason codes is
    // rejected before the cast, so the result is a known enumerator.
    if (!code || !codec::is_known_reason(*code)) return std::nullopt;
    return static_cast<codec::ReasonCode>(*code);
}

MqttError subscription_denied(codec::ReasonCode code) {
    return MqttError(ErrorKind::SubscriptionDenied, std::string(codec::reason_name(code)));
}

MqttError publish_failed(codec::ReasonCode code) {
    return MqttError(ErrorKind::PublishFailed, std::string(codec::reason_name(code)));
}

MqttError receive_maximum_exceeded() { return MqttError(ErrorKind::ReceiveMaximumExceeded); }

MqttError packet_id_exhausted() { return MqttError(ErrorKind::PacketIdExhausted); }

bool is_packet_id_exhausted(const MqttError& error) { return error.kind() == ErrorKind::PacketIdExhausted; }

MqttError offline_queue_full() { return MqttError::invalid_state("Offline queue full"); }

}  // namespace quenlo::client
