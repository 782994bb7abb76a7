/*
 * Checks a bridge's settings for empty required values and reports the first problem found, in the
 * order name, client id, topic list, patterns.
 */
#include "broker/config/bridge_config.hpp"

namespace quenlo::broker::config {

Result<void> BridgeConfig::validate() const {
    if (name.empty()) return fail(MqttError::configuration("Bridge name cannot be empty"));
    if (client_id.empty()) return fail(MqttError::configuration("Client ID cannot be empty"));
    if (topics.empty()) return fail(MqttError::configuration("Bridge must have at least one topic mapping"));
    // One empty pattern rejects the whole bridge, even if the other mappings are filled in.
    for (const auto& t : topics) {
        if (t.pattern.empty()) return fail(MqttError::configuration("Topic pattern cannot be empty"));
    }
    return {};
}

}  // namespace quenlo::broker::config
