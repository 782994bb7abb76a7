#pragma once
// The client TLS settings for one broker address of a bridge, built just
// before the client connects to it (so replaced certificate files take effect
// at the next attempt).
//
//   build_tls_config(config, "broker.example:8883")
//     -> server name "broker.example" (or tls_server_name), the first address
//        the name resolves to, the CA, client certificate and key files loaded,
//        verification off only for `insecure` true, the ALPN list
//   build_tls_config(config, "[::1]:8883") -> server name "::1", checked as an IP address
//
// Failures are configuration errors: "Invalid address: {}" (no port, or the
// resolver's text), "Could not resolve address", "Failed to load CA cert: {}",
// "Failed to load client cert: {}", "Failed to load client key: {}". A file
// that cannot be used also names itself and what was wrong in the error's
// cause: "CA file {} cannot be read: {}" (the system's text) or "CA file {}
// holds no PEM certificate" (likewise the client certificate file and the
// client key file, which holds no PEM private key).

#include <string_view>

#include "broker/bridge/bridge_error.hpp"
#include "broker/config/bridge_config.hpp"
#include "client/tls/client_tls_config.hpp"

namespace quenlo::broker::bridge {

BridgeResult<client::ClientTlsConfig> build_tls_config(const config::BridgeConfig& config, std::string_view address);

}  // namespace quenlo::broker::bridge
