#pragma once
// What a bridge does to its client before a QUIC pass, whose attempts all
// fail (the client has no QUIC transport) but whose preparations stay:
//
//   quic                    the client accepts any server certificate
//   quicsecure              only when `insecure` is true
//   quic_* settings         stored in the client, each one only when set
//   client cert, key, CA    each file named is read, then all handed to the
//                           client's TLS settings (a refusal there is logged
//                           by the client and the pass goes on)
//
// A file that cannot be read ends the pass before any attempt, as the
// configuration error "Failed to read client cert file {}: {}", "Failed to
// read client key file {}: {}" or "Failed to read CA cert file {}: {}"
// (path, the system's text).

#include "broker/bridge/bridge_error.hpp"
#include "broker/config/bridge_config.hpp"
#include "client/mqtt_client.hpp"

namespace quenlo::broker::bridge {

BridgeResult<void> prepare_quic_pass(const config::BridgeConfig& config, config::BridgeProtocol protocol,
                                     client::MqttClient& client);

}  // namespace quenlo::broker::bridge
