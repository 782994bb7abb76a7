#pragma once
// The broker's checks of one WebSocket upgrade request, after the WebSocket
// layer has found it to be a valid upgrade:
//
//   1. path: the request target's path (no query; "/" when empty) must equal the
//      configured path byte for byte, else 404;
//   2. origin, only with an allowed-origin list: the first Origin header,
//      visible ASCII and tab only, must equal one listed origin ignoring ASCII
//      case, else 403;
//   3. subprotocol: when the first Sec-WebSocket-Protocol header (visible ASCII
//      and tab only) lists the configured subprotocol among its comma-separated,
//      trimmed entries (case-sensitive), the response names it; otherwise the
//      response names none and the upgrade still goes on.
//
//   check_upgrade_request(cfg, {"/mqtt?client=7", std::nullopt, "mqttv3.1, mqtt"})
//       == HandshakeDecision{0, "mqtt"}
//
// DEBUG lines (target quenlo::broker::websocket_server): "WebSocket path
// mismatch: {} != {}", "WebSocket origin rejected: {}".
//
// Std-only, so it is tested without sockets.

#include "broker/websocket_server/websocket_server_config.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quenlo::broker::websocket_server {

struct UpgradeRequestView {
    std::string_view target;                     // the request line's target
    std::optional<std::string_view> origin;      // first Origin header
    std::optional<std::string_view> protocols;   // first Sec-WebSocket-Protocol header
};

struct HandshakeDecision {
    unsigned refusal_status = 0;             // 0: accept; else 404 or 403
    std::optional<std::string> subprotocol;  // for the response, when accepted
    bool operator==(const HandshakeDecision&) const = default;
};

HandshakeDecision check_upgrade_request(const WebSocketServerConfig& config, const UpgradeRequestView& request);

}  // namespace quenlo::broker::websocket_server
