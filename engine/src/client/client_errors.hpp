#pragma once
// The client's own failures, carried by the engine's error kinds:
//
//   connection_refused(NotAuthorized)    "Connection refused: NotAuthorized"
//   subscription_denied(NotAuthorized)   "Subscription denied: NotAuthorized"
//   publish_failed(NotAuthorized)        "Publish failed: NotAuthorized"
//   receive_maximum_exceeded()           "Receive maximum exceeded"
//   packet_id_exhausted()                "Packet ID exhausted"
//   offline_queue_full()                 "Invalid state: Offline queue full"
//
// A refusal keeps its CONNACK reason code readable (refusal_code), for the
// redirects and the error classification.

#include <optional>

#include "codec/reason_code.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::client {

MqttError connection_refused(codec::ReasonCode code);
std::optional<codec::ReasonCode> refusal_code(const MqttError& error);
MqttError subscription_denied(codec::ReasonCode code);
MqttError publish_failed(codec::ReasonCode code);
MqttError receive_maximum_exceeded();
MqttError packet_id_exhausted();
bool is_packet_id_exhausted(const MqttError& error);
MqttError offline_queue_full();

}  // namespace quenlo::client
