#pragma once
// The engine client's CONNECT options for a bridge, built from its
// configuration once per series of connection cycles.
//
//   client identifier, keep-alive (whole seconds), clean start, credentials;
//   MQTT 3.1.1 for "mqttv311", MQTT 5.0 otherwise (level 3 is never sent);
//   with try_private the user property "bridge" = the bridge's name (MQTT 5.0;
//   over 3.1.1 the mark of the protocol level says it, per broker: BridgeMark);
//   without clean start, a session that never expires (MQTT 5.0: Session
//   Expiry Interval 0xFFFFFFFF; MQTT 3.1.1 keeps it so by itself).
//
// The client's own automatic reconnection is off: the bridge reconnects by
// itself, to the broker of its choice.

#include <cstdint>
#include <vector>

#include "broker/config/bridge_config.hpp"
#include "client/connect_options.hpp"

namespace quenlo::broker::bridge {

inline constexpr std::uint32_t kSessionNeverExpires = 0xFFFFFFFF;

client::ConnectOptions build_connect_options(const config::BridgeConfig& config);

// The protocols a connection cycle tries after the configured one:
// fallback_protocols in order, then tcp when fallback_tcp asks for it and the
// list lacks it. Duplicates stay.
std::vector<config::BridgeProtocol> fallback_protocols_to_try(const config::BridgeConfig& config);

}  // namespace quenlo::broker::bridge
