#pragma once
// JSON readers of the listener sections, each optional (null is no listener):
// TlsConfig (every key but ca_file required), WebSocketConfig (every key from
// WebSocketConfig's defaults; it serves websocket_config and websocket_tls_config),
// QuicConfig (as TlsConfig plus enable_early_data, false when missing) and
// ClusterListenerConfig with ClusterTransport. Files and addresses are not checked.

#include <optional>

#include "broker/config/listener_config.hpp"
#include "json/record.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

const qj::RecordSpec<TlsConfig>& tls_config_spec();
const qj::RecordSpec<WebSocketConfig>& websocket_config_spec();
const qj::RecordSpec<QuicConfig>& quic_config_spec();
const qj::RecordSpec<ClusterListenerConfig>& cluster_listener_config_spec();

qj::ReadResult<std::optional<TlsConfig>> read_tls_config_json(qj::JsonTextReader& r);
qj::ReadResult<std::optional<TlsConfig>> read_tls_config_json_value(qj::Value&& v);
qj::ReadResult<std::optional<WebSocketConfig>> read_websocket_config_json(qj::JsonTextReader& r);
qj::ReadResult<std::optional<WebSocketConfig>> read_websocket_config_json_value(qj::Value&& v);
qj::ReadResult<std::optional<QuicConfig>> read_quic_config_json(qj::JsonTextReader& r);
qj::ReadResult<std::optional<QuicConfig>> read_quic_config_json_value(qj::Value&& v);
qj::ReadResult<std::optional<ClusterListenerConfig>> read_cluster_listener_config_json(qj::JsonTextReader& r);
qj::ReadResult<std::optional<ClusterListenerConfig>> read_cluster_listener_config_json_value(qj::Value&& v);
qj::ReadResult<ClusterTransport> read_cluster_transport_json(qj::JsonTextReader& r);
qj::ReadResult<ClusterTransport> read_cluster_transport_json_value(qj::Value&& v);

}  // namespace quenlo::broker::config::json_reader
