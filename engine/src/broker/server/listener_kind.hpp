#pragma once
// The listener kinds and their fixed log texts. Every kind shares one accept
// loop (accept_loop.hpp); they differ in the handshake, in TCP_NODELAY (plain
// TCP only) and in these texts.

#include <cstdint>
#include <string_view>

namespace quenlo::broker::server {

enum class ListenerKind : std::uint8_t { Tcp, Tls, Cluster, ClusterTls, WebSocket, WebSocketTls };

struct ListenerTexts {
    std::string_view bind_label;       // "TCP", "TLS", "Cluster", "WebSocket", "WebSocket TLS"
    std::string_view new_connection;   // DEBUG; "{}" is the peer, or the peer goes in the field `addr`
    bool peer_in_field;                // true: the peer goes in the field `addr`, not in the text
    std::string_view rejected;         // WARN, "{}" the peer
    std::string_view accept_error;     // ERROR, "{}" the error
    std::string_view shutting_down;    // DEBUG
    std::string_view handler_finished; // DEBUG
    std::string_view handler_error;    // WARN, "{}" the error
};

const ListenerTexts& texts_of(ListenerKind kind);

}  // namespace quenlo::broker::server
