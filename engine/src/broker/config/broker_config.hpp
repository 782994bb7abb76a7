#pragma once
// The broker engine's whole configuration: where it listens, which MQTT 5.0
// capabilities it announces, its limits, authentication, persistence, delivery
// options and bridges. One plain value; every engine subsystem reads it and
// none changes it after construction. The server keeps the current record
// behind a shared pointer and replaces it whole on reload.
//
//   BrokerConfig cfg;                    // every field at its default
//   cfg.max_clients = 500;
//   cfg.tls_config = TlsConfig::make("cert.pem", "key.pem").with_ca_file("ca.pem");
//   if (auto ok = cfg.validate(); !ok) { /* ok.error().to_string() */ }
//
// `BrokerConfig{}` is the default record; the file readers take every missing
// key from it. The thirty file fields are declared in file order (the compact
// JSON form and `kBrokerConfigFieldNames` follow it); `extension` is not a file
// field.
//
// Header map of the nested records:
//   listener_config.hpp  TlsConfig, WebSocketConfig, QuicConfig, ClusterListenerConfig
//   auth_config.hpp      AuthConfig, AuthMethod, RateLimitConfig
//   jwt_config.hpp       JwtConfig, FederatedJwtConfig, JwtIssuerConfig, JwtKeySource, ClaimPattern…
//                        (not included here: auth_config.hpp only declares the two records)
//   storage_config.hpp   StorageConfig, StorageBackend
//   delivery_config.hpp  ChangeOnlyDeliveryConfig, EchoSuppressionConfig, LoadBalancerConfig,
//                        ServerDeliveryStrategy
//   bridge_config.hpp    BridgeConfig, TopicMapping and their enumerations
//   duration.hpp, socket_address.hpp   the two text value forms
//   variant_names.hpp    enumeration value names and `match_variant`

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/config/auth_config.hpp"
#include "broker/config/bridge_config.hpp"
#include "broker/config/delivery_config.hpp"
#include "broker/config/duration.hpp"
#include "broker/config/listener_config.hpp"
#include "broker/config/socket_address.hpp"
#include "broker/config/storage_config.hpp"
#include "broker/config/variant_names.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::config {

struct BrokerConfig {
    // Plain TCP listener, one socket per address.
    std::vector<SocketAddress> bind_addresses = {
        SocketAddress::v4({0, 0, 0, 0}, 1883),
        SocketAddress::v6({}, 1883),
    };
    std::uint64_t max_clients = 10000;  // must not be 0
    Duration session_expiry_interval = Duration::from_secs(3600);
    std::uint64_t max_packet_size = 268435456;  // bytes; at least 1024
    std::uint16_t topic_alias_maximum = 65535;
    bool retain_available = true;
    std::uint8_t maximum_qos = 2;  // 0, 1 or 2
    bool wildcard_subscription_available = true;
    bool subscription_identifier_available = true;
    bool shared_subscription_available = true;
    std::uint64_t max_subscriptions_per_client = 0;  // 0: no limit
    std::uint64_t max_retained_messages = 0;         // 0: no limit
    std::uint64_t max_retained_message_size = 0;     // bytes; 0: no limit
    std::uint64_t client_channel_capacity = 10000;   // outbound channel per client
    std::optional<Duration> server_keep_alive;       // whole seconds are used
    std::optional<std::uint16_t> server_receive_maximum;  // absent: 65535; never 0
    std::optional<std::string> response_information;
    AuthConfig auth_config;
    std::optional<TlsConfig> tls_config;
    std::optional<WebSocketConfig> websocket_config;
    std::optional<WebSocketConfig> websocket_tls_config;  // needs tls_config for its certificate
    std::optional<QuicConfig> quic_config;
    std::optional<ClusterListenerConfig> cluster_listener_config;
    StorageConfig storage_config;
    ChangeOnlyDeliveryConfig change_only_delivery_config;
    EchoSuppressionConfig echo_suppression_config;
    std::uint32_t max_outbound_rate_per_client = 0;  // messages per second; 0: no limit
    ServerDeliveryStrategy server_delivery_strategy = ServerDeliveryStrategy::per_topic;
    std::vector<BridgeConfig> bridges;
    std::optional<LoadBalancerConfig> load_balancer;

    // Not a file field: an object supplied by embedding code and handed to the
    // message router. Absent in the default record and in every record read from
    // a file; never written. Compared by identity.
    std::shared_ptr<const void> extension;

    // Four checks, first failure only, as a Configuration error:
    //   max_clients == 0             "max_clients must be greater than 0"
    //   max_packet_size < 1024       "max_packet_size must be at least 1024 bytes"
    //   maximum_qos > 2              "maximum_qos must be 0, 1, or 2"
    //   server_receive_maximum == 0  "server_receive_maximum must be greater than 0"
    // Listeners, bridges and paths are checked where they are used. The other
    // limits mean "none" or "off" at 0, which every client accepts.
    Result<void> validate() const;

    bool operator==(const BrokerConfig&) const = default;
};

inline constexpr std::size_t kBrokerConfigFieldCount = 30;

// The file keys of the thirty file fields, in declaration order.
inline constexpr std::array<std::string_view, kBrokerConfigFieldCount> kBrokerConfigFieldNames = {
    "bind_addresses",
    "max_clients",
    "session_expiry_interval",
    "max_packet_size",
    "topic_alias_maximum",
    "retain_available",
    "maximum_qos",
    "wildcard_subscription_available",
    "subscription_identifier_available",
    "shared_subscription_available",
    "max_subscriptions_per_client",
    "max_retained_messages",
    "max_retained_message_size",
    "client_channel_capacity",
    "server_keep_alive",
    "server_receive_maximum",
    "response_information",
    "auth_config",
    "tls_config",
    "websocket_config",
    "websocket_tls_config",
    "quic_config",
    "cluster_listener_config",
    "storage_config",
    "change_only_delivery_config",
    "echo_suppression_config",
    "max_outbound_rate_per_client",
    "server_delivery_strategy",
    "bridges",
    "load_balancer",
};

// Position (0-29) of the field whose key equals `key` byte for byte, or
// kBrokerConfigFieldCount (30) for any other key.
std::size_t match_broker_config_field(std::string_view key);

}  // namespace quenlo::broker::config
