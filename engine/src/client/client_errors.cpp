#include "client/client_errors.hpp"

#include <string>
#include <string_view>

namespace quenlo::client {

MqttError connection_refused(codec::ReasonCode code) {
    return MqttError(ErrorKind::ConnectionRefused, std::string(codec::reason_name(code)));
}

std::optional<codec::ReasonCode> refusal_code(const MqttError& error) {
    if (error.kind() != ErrorKind::ConnectionRefused) return std::nullopt;
    const std::string_view name = error.text();
    for (int v = 0; v < 256; ++v) {
        const auto code = static_cast<codec::ReasonCode>(v);
        if (codec::is_known_reason(static_cast<std::uint8_t>(v)) && codec::reason_name(code) == name) return code;
    }
    return std::nullopt;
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
