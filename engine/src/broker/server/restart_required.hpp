#pragma once
// The settings a running broker cannot take over: its listeners and its
// storage are built once, at start. A reload that changes them logs one
// warning per setting and leaves them to the next start.
//
//   order  setting                  WARN (target quenlo::broker::server)
//   1      bind_addresses           "bind_addresses changed but requires restart to take effect"
//   2      tls_config               "tls_config changed but requires restart to take effect"
//   3      websocket_config         "websocket_config changed ..."
//   4      websocket_tls_config     "websocket_tls_config changed ..."
//   5      quic_config              "quic_config changed ..."
//   6      cluster_listener_config  "cluster_listener_config changed ..."
//   7      storage_config           "storage_config changed ..."
//
// Each setting is compared whole, nested records included. File paths are
// compared component by component, so "certs//server.pem" and "certs/server.pem",
// or "data/" and "data", are the same file and warn about nothing.

namespace quenlo::broker::config {
struct BrokerConfig;
}

namespace quenlo::broker::server {

void warn_restart_required(const config::BrokerConfig& old_config, const config::BrokerConfig& new_config);

}  // namespace quenlo::broker::server
