/*
 * Reads the complete engine configuration from JSON. One table joins the scalar settings with the
 * tables of the sections (authentication, listeners, storage, delivery, bridges), so a single read
 * fills the whole BrokerConfig or gives the first error met. Text and parsed documents enter by
 * separate functions but share that table, and a third function puts the text path's failure into
 * the engine's own error type. Values are checked here for type and integer range, not for whether
 * they make sense together.
 */
#include "broker/config/json_reader/broker_config.hpp"

#include "broker/config/json_reader/auth.hpp"
#include "broker/config/json_reader/bridges.hpp"
#include "broker/config/json_reader/listeners.hpp"
#include "broker/config/json_reader/storage_delivery.hpp"
#include "broker/config/json_reader/value_kinds.hpp"

namespace quenlo::broker::config::json_reader {

namespace kind = qj::kind;
using qj::field;
using qj::keep_initial;

// Every field keeps BrokerConfig{}'s value when its key is missing. A nested
// record that is given is read whole by its own reader with its own defaults.
const qj::RecordSpec<BrokerConfig>& broker_config_spec() {
    using C = BrokerConfig;
    // Thirty positions in the array form, in this order; inserting a field in the middle shifts
    // the ones behind it. The kind sets the limits: maximum_qos is a u8, so 256 is refused, while
    // 9 is read and left to the later validation. Sections of an optional kind accept null, but
    // auth_config, storage_config and the two delivery sections with plain record kinds do not.
    // websocket_config and websocket_tls_config share one table, so a change to it affects both
    // keys.
    static const qj::RecordSpec<C> spec(
        "BrokerConfig",
        {
            field("bind_addresses", &C::bind_addresses, socket_address_list, keep_initial),
            field("max_clients", &C::max_clients, kind::usize, keep_initial),
            field("session_expiry_interval", &C::session_expiry_interval, duration, keep_initial),
            field("max_packet_size", &C::max_packet_size, kind::usize, keep_initial),
            field("topic_alias_maximum", &C::topic_alias_maximum, kind::u16, keep_initial),
            field("retain_available", &C::retain_available, kind::boolean, keep_initial),
            field("maximum_qos", &C::maximum_qos, kind::u8, keep_initial),
            field("wildcard_subscription_available", &C::wildcard_subscription_available, kind::boolean, keep_initial),
            field("subscription_identifier_available", &C::subscription_identifier_available, kind::boolean,
                  keep_initial),
            field("shared_subscription_available", &C::shared_subscription_available, kind::boolean, keep_initial),
            field("max_subscriptions_per_client", &C::max_subscriptions_per_client, kind::usize, keep_initial),
            field("max_retained_messages", &C::max_retained_messages, kind::usize, keep_initial),
            field("max_retained_message_size", &C::max_retained_message_size, kind::usize, keep_initial),
            field("client_channel_capacity", &C::client_channel_capacity, kind::usize, keep_initial),
            field("server_keep_alive", &C::server_keep_alive, kind::optional(duration), keep_initial),
            field("server_receive_maximum", &C::server_receive_maximum, kind::optional(kind::u16), keep_initial),
            field("response_information", &C::response_information, kind::optional(kind::string), keep_initial),
            field("auth_config", &C::auth_config, kind::record(auth_config_spec()), keep_initial),
            field("tls_config", &C::tls_config, kind::optional(kind::record(tls_config_spec())), keep_initial),
            field("websocket_config", &C::websocket_config, kind::optional(kind::record(websocket_config_spec())),
                  keep_initial),
            field("websocket_tls_config", &C::websocket_tls_config,
                  kind::optional(kind::record(websocket_config_spec())), keep_initial),
            field("quic_config", &C::quic_config, kind::optional(kind::record(quic_config_spec())), keep_initial),
            field("cluster_listener_config", &C::cluster_listener_config,
                  kind::optional(kind::record(cluster_listener_config_spec())), keep_initial),
            field("storage_config", &C::storage_config, kind::record(storage_config_spec()), keep_initial),
            field("change_only_delivery_config", &C::change_only_delivery_config,
                  kind::record(change_only_delivery_config_spec()), keep_initial),
            field("echo_suppression_config", &C::echo_suppression_config,
                  kind::record(echo_suppression_config_spec()), keep_initial),
            field("max_outbound_rate_per_client", &C::max_outbound_rate_per_client, kind::u32, keep_initial),
            field("server_delivery_strategy", &C::server_delivery_strategy, unit_enum<ServerDeliveryStrategy>(),
                  keep_initial),
            field("bridges", &C::bridges, kind::list(kind::record(bridge_config_spec())), keep_initial),
            field("load_balancer", &C::load_balancer, kind::optional(kind::record(load_balancer_config_spec())),
                  keep_initial),
        });
    return spec;
}

// The end of the text is checked as part of the read: "{}{}" gives "trailing characters" at column
// 3, not the record of the first object.
qj::ReadResult<BrokerConfig> read_broker_config_json(std::string_view text) {
    return qj::read_whole_text(text, kind::record(broker_config_spec()));
}

// There is no end to check here, because parsing the document has already consumed the text. The
// value is moved on, so the caller must not rely on its content afterwards.
qj::ReadResult<BrokerConfig> read_broker_config_json_value(qj::Value&& top_level) {
    return broker_config_spec().read(std::move(top_level));
}

Result<BrokerConfig> broker_config_from_json_text(std::string_view text) {
    auto config = read_broker_config_json(text);
    if (!config) return fail(MqttError::configuration("Invalid JSON config: " + config.error().to_string()));
    // Moves the record out of the read result, since it holds lists and strings that would
    // otherwise be copied.
    return std::move(*config);
}

}  // namespace quenlo::broker::config::json_reader
