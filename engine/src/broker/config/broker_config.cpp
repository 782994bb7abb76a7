#include "broker/config/broker_config.hpp"

namespace quenlo::broker::config {

Result<void> BrokerConfig::validate() const {
    if (max_clients == 0) return fail(MqttError::configuration("max_clients must be greater than 0"));
    if (max_packet_size < 1024) {
        return fail(MqttError::configuration("max_packet_size must be at least 1024 bytes"));
    }
    if (maximum_qos > 2) return fail(MqttError::configuration("maximum_qos must be 0, 1, or 2"));
    // A CONNACK carrying Receive Maximum 0 is a protocol error [MQTT-3.2.2.3.3]:
    // every MQTT 5 client would drop the connection.
    if (server_receive_maximum == 0) {
        return fail(MqttError::configuration("server_receive_maximum must be greater than 0"));
    }
    return {};
}

std::size_t match_broker_config_field(std::string_view key) {
    for (std::size_t i = 0; i < kBrokerConfigFieldNames.size(); ++i) {
        if (kBrokerConfigFieldNames[i] == key) return i;
    }
    return kBrokerConfigFieldCount;
}

}  // namespace quenlo::broker::config
