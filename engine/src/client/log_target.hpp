/*
 * Holds the client's log target names as compile-time constants, so that call sites share one
 * spelling.
 */
#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::client {

inline constexpr std::string_view kTarget = "quenlo::client";
inline constexpr std::string_view kDirectTarget = "quenlo::client::direct";
inline constexpr std::string_view kHandlersTarget = "quenlo::client::direct::handlers";
inline constexpr std::string_view kKeepAliveTarget = "quenlo::client::direct::keepalive";
inline constexpr std::string_view kReaderTarget = "quenlo::client::direct::reader";
// The transport targets do not begin with quenlo::client, unlike those above, so that prefix does
// not select their lines.
inline constexpr std::string_view kTcpTarget = "quenlo::transport::tcp";
inline constexpr std::string_view kTlsTarget = "quenlo::transport::tls";
inline constexpr std::string_view kWebSocketTarget = "quenlo::transport::websocket";

}  // namespace quenlo::client
