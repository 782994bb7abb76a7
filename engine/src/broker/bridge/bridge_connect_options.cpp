#include "broker/bridge/bridge_connect_options.hpp"

#include <algorithm>

namespace quenlo::broker::bridge {

client::ConnectOptions build_connect_options(const config::BridgeConfig& config) {
    client::ConnectOptions o(config.client_id);
    o.keep_alive = std::chrono::seconds(config.keepalive);
    o.clean_start = config.clean_start;
    // Under MQTT 5.0 a session ends with its connection unless CONNECT asks
    // for longer; without clean start the bridge's session is kept, as under
    // MQTT 3.1.1, so that what was in flight resumes where it stood.
    if (!config.clean_start) o.session_expiry_interval = kSessionNeverExpires;
    o.protocol_v5 = config.protocol_version != config::BridgeProtocolVersion::mqttv311;
    o.username = config.username;
    if (config.password) o.password = std::vector<std::uint8_t>(config.password->begin(), config.password->end());
    if (config.try_private) o.user_properties.emplace_back("bridge", config.name);
    o.reconnect.enabled = false;
    return o;
}

std::vector<config::BridgeProtocol> fallback_protocols_to_try(const config::BridgeConfig& config) {
    std::vector<config::BridgeProtocol> out = config.fallback_protocols;
    if (config.fallback_tcp && std::ranges::find(out, config::BridgeProtocol::tcp) == out.end())
        out.push_back(config::BridgeProtocol::tcp);
    return out;
}

}  // namespace quenlo::broker::bridge
