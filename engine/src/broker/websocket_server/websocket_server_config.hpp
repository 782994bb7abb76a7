#pragma once
// The settings of one WebSocket listener kind's upgrade and framing.
//
// The broker builds one per WebSocket listener from the defaults, with `path`
// and `subprotocol` taken from the listener's configuration; `allowed_origins`
// stays absent there (no configuration key sets it), which turns the Origin
// check off.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::broker::websocket_server {

struct WebSocketServerConfig {
    std::optional<std::size_t> max_frame_size = 16 * 1024 * 1024;
    std::optional<std::size_t> max_message_size = 64 * 1024 * 1024;
    std::string path = "/mqtt";
    std::string subprotocol = "mqtt";
    std::optional<std::vector<std::string>> allowed_origins;

    bool operator==(const WebSocketServerConfig&) const = default;
};

}  // namespace quenlo::broker::websocket_server
