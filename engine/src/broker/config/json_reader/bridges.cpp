/*
 * Reads bridge settings from JSON text or from a parsed value, one bridge at a time or as a list.
 * A single table describes a bridge: key, member, value kind, and what a missing key means. The
 * list readers wrap that table in a list kind instead of repeating it, and the table in turn
 * embeds the one for topic mappings, so a fault deep inside a bridge comes back as the result of
 * the outermost call. The enumerations have readers of their own built on the same variant names
 * that the table uses.
 */
#include "broker/config/json_reader/bridges.hpp"

#include "broker/config/json_reader/topic_mappings.hpp"
#include "broker/config/json_reader/value_kinds.hpp"

namespace quenlo::broker::config::json_reader {

namespace kind = qj::kind;
using qj::field;

// The defaults of BridgeConfig's members are the JSON defaults: keep_initial
// fields may be cut off the array form; none_if_missing ones must be there.
const qj::RecordSpec<BridgeConfig>& bridge_config_spec() {
    using B = BridgeConfig;
    // Short names for kinds that recur in the table. They are needed only while the static below
    // is being built, which happens on the first call.
    const auto text = kind::string;
    const auto optional_text = kind::optional(kind::string);
    const auto optional_bool = kind::optional(kind::boolean);
    // The order of the fields is the order of the array form, so a new field placed anywhere but
    // at the end shifts the meaning of existing arrays. The last position that must be present is
    // 27, max_reconnect_attempts, so the shortest array that reads has 28 elements. With 12
    // elements, positions 0 to 11 are filled, 12 to 17 fall back to their defaults, and the read
    // stops at 18, alpn_protocols, with "invalid length 18".
    static const qj::RecordSpec<B> spec(
        "BridgeConfig",
        {
            field("name", &B::name, text),
            field("remote_address", &B::remote_address, text),
            field("client_id", &B::client_id, text),
            field("username", &B::username, optional_text, qj::none_if_missing),
            field("password", &B::password, optional_text, qj::none_if_missing),
            field("protocol", &B::protocol, unit_enum<BridgeProtocol>(), qj::keep_initial),
            field("use_tls", &B::use_tls, kind::boolean, qj::keep_initial),
            field("tls_server_name", &B::tls_server_name, optional_text, qj::none_if_missing),
            field("ca_file", &B::ca_file, optional_text, qj::none_if_missing),
            field("client_cert_file", &B::client_cert_file, optional_text, qj::none_if_missing),
            field("client_key_file", &B::client_key_file, optional_text, qj::none_if_missing),
            field("insecure", &B::insecure, optional_bool, qj::none_if_missing),
            field("quic_stream_strategy", &B::quic_stream_strategy, kind::optional(unit_enum<QuicStreamStrategy>()),
                  qj::keep_initial),
            field("quic_flow_headers", &B::quic_flow_headers, optional_bool, qj::keep_initial),
            field("quic_datagrams", &B::quic_datagrams, optional_bool, qj::keep_initial),
            field("quic_max_streams", &B::quic_max_streams, kind::optional(kind::usize), qj::keep_initial),
            field("fallback_protocols", &B::fallback_protocols, kind::list(unit_enum<BridgeProtocol>()),
                  qj::keep_initial),
            field("fallback_tcp", &B::fallback_tcp, kind::boolean, qj::keep_initial),
            field("alpn_protocols", &B::alpn_protocols, kind::optional(kind::list(kind::string)), qj::none_if_missing),
            field("try_private", &B::try_private, kind::boolean, qj::keep_initial),
            field("clean_start", &B::clean_start, kind::boolean, qj::keep_initial),
            field("keepalive", &B::keepalive, kind::u16, qj::keep_initial),
            field("protocol_version", &B::protocol_version, unit_enum<BridgeProtocolVersion>(), qj::keep_initial),
            field("reconnect_delay", &B::reconnect_delay, duration, qj::keep_initial),
            field("initial_reconnect_delay", &B::initial_reconnect_delay, duration, qj::keep_initial),
            field("max_reconnect_delay", &B::max_reconnect_delay, duration, qj::keep_initial),
            field("backoff_multiplier", &B::backoff_multiplier, kind::f64, qj::keep_initial),
            field("max_reconnect_attempts", &B::max_reconnect_attempts, kind::optional(kind::u32), qj::none_if_missing),
            field("connection_retries", &B::connection_retries, kind::u8, qj::keep_initial),
            field("first_retry_delay", &B::first_retry_delay, duration, qj::keep_initial),
            field("retry_jitter", &B::retry_jitter, kind::boolean, qj::keep_initial),
            field("backup_brokers", &B::backup_brokers, kind::list(text), qj::keep_initial),
            field("primary_health_check_interval", &B::primary_health_check_interval, duration, qj::keep_initial),
            field("enable_failback", &B::enable_failback, kind::boolean, qj::keep_initial),
            field("topics", &B::topics, kind::list(kind::record(topic_mapping_spec())), qj::keep_initial),
            field("loop_prevention_ttl", &B::loop_prevention_ttl, duration, qj::keep_initial),
            field("loop_prevention_cache_size", &B::loop_prevention_cache_size, kind::usize, qj::keep_initial),
        });
    return spec;
}

// Wraps the bridge table in a list kind, so null or {} is refused with "expected a sequence", and
// one bad bridge fails the whole list rather than being left out of it.
qj::ReadResult<std::vector<BridgeConfig>> read_bridge_config_list_json(qj::JsonTextReader& r) {
    return kind::list(kind::record(bridge_config_spec())).read(r);
}
qj::ReadResult<std::vector<BridgeConfig>> read_bridge_config_list_json_value(qj::Value&& v) {
    return kind::list(kind::record(bridge_config_spec())).read(std::move(v));
}

// A lone bridge goes straight to the table. The root configuration does not come through here: it
// embeds the table itself, so a change to the table reaches both.
qj::ReadResult<BridgeConfig> read_bridge_config_json(qj::JsonTextReader& r) { return bridge_config_spec().read(r); }
qj::ReadResult<BridgeConfig> read_bridge_config_json_value(qj::Value&& v) {
    return bridge_config_spec().read(std::move(v));
}

// Uses the spec of the enumeration directly, which has no null case: a bare null is an error here,
// unlike in the reader of the optional strategy further down.
qj::ReadResult<BridgeProtocol> read_bridge_protocol_json(qj::JsonTextReader& r) {
    return unit_enum_spec<BridgeProtocol>().read(r);
}
qj::ReadResult<BridgeProtocol> read_bridge_protocol_json_value(qj::Value&& v) {
    return unit_enum_spec<BridgeProtocol>().read(std::move(v));
}

// Gives the protocols in the order of the text. A wrong element such as the 5 in ["tls",5] fails
// the list.
qj::ReadResult<std::vector<BridgeProtocol>> read_bridge_protocol_list_json(qj::JsonTextReader& r) {
    return kind::list(unit_enum<BridgeProtocol>()).read(r);
}
qj::ReadResult<std::vector<BridgeProtocol>> read_bridge_protocol_list_json_value(qj::Value&& v) {
    return kind::list(unit_enum<BridgeProtocol>()).read(std::move(v));
}

qj::ReadResult<BridgeProtocolVersion> read_bridge_protocol_version_json(qj::JsonTextReader& r) {
    return unit_enum_spec<BridgeProtocolVersion>().read(r);
}
qj::ReadResult<BridgeProtocolVersion> read_bridge_protocol_version_json_value(qj::Value&& v) {
    return unit_enum_spec<BridgeProtocolVersion>().read(std::move(v));
}

// The optional kind around the enumeration is what lets null through, giving an empty optional. An
// unknown name such as "data" is still an error and does not become an empty optional.
qj::ReadResult<std::optional<QuicStreamStrategy>> read_quic_stream_strategy_json(qj::JsonTextReader& r) {
    return kind::optional(unit_enum<QuicStreamStrategy>()).read(r);
}
qj::ReadResult<std::optional<QuicStreamStrategy>> read_quic_stream_strategy_json_value(qj::Value&& v) {
    return kind::optional(unit_enum<QuicStreamStrategy>()).read(std::move(v));
}

}  // namespace quenlo::broker::config::json_reader
