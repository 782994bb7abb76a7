/*
 * Describes the listener sections as field tables and reads each one from JSON text or from a
 * parsed Value. The field tables are function-local statics that both input paths share, so the
 * two accept the same keys and fallbacks. The section readers wrap their record in kind::optional,
 * which keeps null (no listener) apart from an object that is present but sparse. The order of
 * fields in a table is also the order of elements when a section is written as an array.
 */
#include "broker/config/json_reader/listeners.hpp"

#include "broker/config/json_reader/value_kinds.hpp"

namespace quenlo::broker::config::json_reader {

namespace kind = qj::kind;
using qj::field;

const qj::RecordSpec<TlsConfig>& tls_config_spec() {
    // TlsConfig::make's addresses play no part here: a file must list them.
    static const qj::RecordSpec<TlsConfig> spec(
        "TlsConfig", {
                         field("cert_file", &TlsConfig::cert_file, kind::path),
                         field("key_file", &TlsConfig::key_file, kind::path),
                         field("ca_file", &TlsConfig::ca_file, kind::optional(kind::path), qj::none_if_missing),
                         field("require_client_cert", &TlsConfig::require_client_cert, kind::boolean),
                         field("bind_addresses", &TlsConfig::bind_addresses, socket_address_list),
                     });
    return spec;
}

// keep_initial leaves a missing key at the value of a default-constructed WebSocketConfig, so
// changing a default there changes what a sparse file means. A key that is given replaces the
// default entirely: "bind_addresses": [] yields no addresses.
const qj::RecordSpec<WebSocketConfig>& websocket_config_spec() {
    static const qj::RecordSpec<WebSocketConfig> spec(
        "WebSocketConfig",
        {
            field("bind_addresses", &WebSocketConfig::bind_addresses, socket_address_list, qj::keep_initial),
            field("path", &WebSocketConfig::path, kind::string, qj::keep_initial),
            field("subprotocol", &WebSocketConfig::subprotocol, kind::string, qj::keep_initial),
            field("use_tls", &WebSocketConfig::use_tls, kind::boolean, qj::keep_initial),
        });
    return spec;
}

// enable_early_data stands last, so an array of five elements such as ["c", "k", null, false, []]
// is complete and leaves it false. A required field added after it would end that.
const qj::RecordSpec<QuicConfig>& quic_config_spec() {
    static const qj::RecordSpec<QuicConfig> spec(
        "QuicConfig", {
                          field("cert_file", &QuicConfig::cert_file, kind::path),
                          field("key_file", &QuicConfig::key_file, kind::path),
                          field("ca_file", &QuicConfig::ca_file, kind::optional(kind::path), qj::none_if_missing),
                          field("require_client_cert", &QuicConfig::require_client_cert, kind::boolean),
                          field("bind_addresses", &QuicConfig::bind_addresses, socket_address_list),
                          field("enable_early_data", &QuicConfig::enable_early_data, kind::boolean,
                                qj::or_value(false)),
                      });
    return spec;
}

// The three file fields may be missing whatever the transport is: a Quic listener without
// certificate or key still reads successfully. Addresses, transport and require_client_cert have
// no fallback.
const qj::RecordSpec<ClusterListenerConfig>& cluster_listener_config_spec() {
    using C = ClusterListenerConfig;
    static const qj::RecordSpec<C> spec(
        "ClusterListenerConfig",
        {
            field("bind_addresses", &C::bind_addresses, socket_address_list),
            field("transport", &C::transport, unit_enum<ClusterTransport>()),
            field("cert_file", &C::cert_file, kind::optional(kind::path), qj::none_if_missing),
            field("key_file", &C::key_file, kind::optional(kind::path), qj::none_if_missing),
            field("ca_file", &C::ca_file, kind::optional(kind::path), qj::none_if_missing),
            field("require_client_cert", &C::require_client_cert, kind::boolean),
        });
    return spec;
}

qj::ReadResult<std::optional<TlsConfig>> read_tls_config_json(qj::JsonTextReader& r) {
    return kind::optional(kind::record(tls_config_spec())).read(r);
}
qj::ReadResult<std::optional<TlsConfig>> read_tls_config_json_value(qj::Value&& v) {
    return kind::optional(kind::record(tls_config_spec())).read(std::move(v));
}

// null gives an empty optional, whereas {} or [] gives an engaged one holding the defaults.
// Callers can tell "no listener" from "listener with default settings".
qj::ReadResult<std::optional<WebSocketConfig>> read_websocket_config_json(qj::JsonTextReader& r) {
    return kind::optional(kind::record(websocket_config_spec())).read(r);
}
qj::ReadResult<std::optional<WebSocketConfig>> read_websocket_config_json_value(qj::Value&& v) {
    return kind::optional(kind::record(websocket_config_spec())).read(std::move(v));
}

qj::ReadResult<std::optional<QuicConfig>> read_quic_config_json(qj::JsonTextReader& r) {
    return kind::optional(kind::record(quic_config_spec())).read(r);
}
qj::ReadResult<std::optional<QuicConfig>> read_quic_config_json_value(qj::Value&& v) {
    return kind::optional(kind::record(quic_config_spec())).read(std::move(v));
}

qj::ReadResult<std::optional<ClusterListenerConfig>> read_cluster_listener_config_json(qj::JsonTextReader& r) {
    return kind::optional(kind::record(cluster_listener_config_spec())).read(r);
}
qj::ReadResult<std::optional<ClusterListenerConfig>> read_cluster_listener_config_json_value(qj::Value&& v) {
    return kind::optional(kind::record(cluster_listener_config_spec())).read(std::move(v));
}

// Not wrapped in kind::optional, unlike the sections above: the result is a plain
// ClusterTransport, written as "Tcp" or {"Tcp": null}.
qj::ReadResult<ClusterTransport> read_cluster_transport_json(qj::JsonTextReader& r) {
    return unit_enum_spec<ClusterTransport>().read(r);
}
qj::ReadResult<ClusterTransport> read_cluster_transport_json_value(qj::Value&& v) {
    return unit_enum_spec<ClusterTransport>().read(std::move(v));
}

}  // namespace quenlo::broker::config::json_reader
