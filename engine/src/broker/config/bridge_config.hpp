#pragma once
// Bridges to upstream brokers (`bridges` of `BrokerConfig`): one `BridgeConfig`
// per remote broker with its transport, credentials, back-off policy, backup
// brokers, topic mappings and loop prevention.
//
// In files `name`, `remote_address` and `client_id` are required (in that
// order), and for `TopicMapping` `pattern` and `direction`; every other key
// defaults to the member value below. Fields are in declaration order (file
// keys, compact JSON). What the values drive belongs to the bridge itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/config/duration.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::config {

// The QUIC transports are part of the schema; connecting with them fails.
enum class BridgeProtocol : std::uint8_t { tcp, tls, quic, quicsecure };
inline constexpr std::string_view kBridgeProtocolNames[] = {"tcp", "tls", "quic", "quicsecure"};
constexpr std::span<const std::string_view> variant_names(BridgeProtocol) { return kBridgeProtocolNames; }

enum class BridgeProtocolVersion : std::uint8_t { mqttv31, mqttv311, mqttv50 };
inline constexpr std::string_view kBridgeProtocolVersionNames[] = {"mqttv31", "mqttv311", "mqttv50"};
constexpr std::span<const std::string_view> variant_names(BridgeProtocolVersion) {
    return kBridgeProtocolVersionNames;
}

enum class QuicStreamStrategy : std::uint8_t { control_only, data_per_publish, data_per_topic, data_per_subscription };
inline constexpr std::string_view kQuicStreamStrategyNames[] = {"control_only", "data_per_publish",
                                                                "data_per_topic", "data_per_subscription"};
constexpr std::span<const std::string_view> variant_names(QuicStreamStrategy) { return kQuicStreamStrategyNames; }

// in: remote to local; out: local to remote.
enum class TopicDirection : std::uint8_t { in, out, both };
inline constexpr std::string_view kTopicDirectionNames[] = {"in", "out", "both"};
constexpr std::span<const std::string_view> variant_names(TopicDirection) { return kTopicDirectionNames; }

// The MQTT quality-of-service levels; the value is the level.
enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };
inline constexpr std::string_view kQoSNames[] = {"AtMostOnce", "AtLeastOnce", "ExactlyOnce"};
constexpr std::span<const std::string_view> variant_names(QoS) { return kQoSNames; }

struct TopicMapping {
    std::string pattern;  // topic filter
    TopicDirection direction = TopicDirection::in;
    QoS qos = QoS::AtMostOnce;
    std::optional<std::string> local_prefix;   // put before topics routed in
    std::optional<std::string> remote_prefix;  // put before topics forwarded out

    bool operator==(const TopicMapping&) const = default;
};

struct BridgeConfig {
    std::string name;            // unique among the running bridges
    std::string remote_address;  // host or address, ":", port
    std::string client_id;
    std::optional<std::string> username;
    std::optional<std::string> password;
    BridgeProtocol protocol = BridgeProtocol::tcp;
    bool use_tls = false;
    std::optional<std::string> tls_server_name;
    std::optional<std::string> ca_file;
    std::optional<std::string> client_cert_file;
    std::optional<std::string> client_key_file;
    std::optional<bool> insecure;  // accept any server certificate
    std::optional<QuicStreamStrategy> quic_stream_strategy;
    std::optional<bool> quic_flow_headers;
    std::optional<bool> quic_datagrams;
    std::optional<std::uint64_t> quic_max_streams;
    std::vector<BridgeProtocol> fallback_protocols;  // tried in order after `protocol`
    bool fallback_tcp = false;  // append "tcp" to the fallbacks when they lack it
    std::optional<std::vector<std::string>> alpn_protocols;
    bool try_private = true;  // CONNECT carries the user property "bridge" = name
    bool clean_start = false;
    std::uint16_t keepalive = 60;  // seconds
    BridgeProtocolVersion protocol_version = BridgeProtocolVersion::mqttv50;
    Duration reconnect_delay = Duration::from_secs(5);
    Duration initial_reconnect_delay = Duration::from_secs(5);
    Duration max_reconnect_delay = Duration::from_secs(300);
    double backoff_multiplier = 2.0;
    std::optional<std::uint32_t> max_reconnect_attempts;  // absent: no limit
    std::uint8_t connection_retries = 3;  // attempts per transport
    Duration first_retry_delay = Duration::from_secs(1);
    bool retry_jitter = true;
    std::vector<std::string> backup_brokers;  // same form as remote_address
    Duration primary_health_check_interval = Duration::from_secs(30);
    bool enable_failback = true;
    std::vector<TopicMapping> topics;
    Duration loop_prevention_ttl = Duration::from_secs(60);
    std::uint64_t loop_prevention_cache_size = 10000;

    // First failure, as a Configuration error: "Bridge name cannot be empty",
    // "Client ID cannot be empty", "Bridge must have at least one topic mapping",
    // "Topic pattern cannot be empty". Other fields are not tested.
    Result<void> validate() const;

    bool operator==(const BridgeConfig&) const = default;
};

}  // namespace quenlo::broker::config
