#include "client/client_errors.hpp"

#include <string>
#include <string_view>

namespace quenlo::client {

namespace {
constexpr std::string_view kRefused = "Connection refused: ";
constexpr std::string_view kExhausted = "Packet ID exhausted";
}  // namespace

MqttError connection_refused(codec::ReasonCode code) {
    return MqttError::connection(std::string(kRefused) + std::string(codec::reason_name(code)));
}

std::optional<codec::ReasonCode> refusal_code(const MqttError& error) {
    if (error.kind() != ErrorKind::ConnectionError || !error.text().starts_with(kRefused)) return std::nullopt;
    const std::string_view name = std::string_view(error.text()).substr(kRefused.size());
    for (int v = 0; v < 256; ++v) {
        const auto code = static_cast<codec::ReasonCode>(v);
        if (codec::is_known_reason(static_cast<std::uint8_t>(v)) && codec::reason_name(code) == name) return code;
    }
    return std::nullopt;
}

MqttError subscription_denied(codec::ReasonCode code) {
    return MqttError::protocol("Subscription denied: " + std::string(codec::reason_name(code)));
}

MqttError publish_failed(codec::ReasonCode code) {
    return MqttError(ErrorKind::PublishFailed, std::string(codec::reason_name(code)));
}

MqttError receive_maximum_exceeded() { return MqttError::protocol("Receive maximum exceeded"); }

MqttError packet_id_exhausted() { return MqttError::invalid_state(std::string(kExhausted)); }

bool is_packet_id_exhausted(const MqttError& error) {
    return error.kind() == ErrorKind::InvalidState && error.text() == kExhausted;
}

MqttError offline_queue_full() { return MqttError::invalid_state("Offline queue full"); }

}  // namespace quenlo::client
