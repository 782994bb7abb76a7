#pragma once
// What turns an admitted socket into a connection's Transport, one per
// listener kind. Each runs in the connection's own task under one time limit,
// so a slow or silent client holds up nobody else. A failure carries the
// stage that the connection task logs at ERROR as "{stage}: {error}".
//
//   stage texts: "TLS handshake failed", "Cluster TLS handshake failed",
//   "WebSocket handshake failed", "TLS handshake failed for WebSocket",
//   "WebSocket TLS handshake failed"

#include "broker/tls_acceptor/tls_server_config.hpp"
#include "broker/websocket_server/websocket_server_config.hpp"
#include "error/mqtt_error.hpp"
#include "transport/tcp/tcp_stream.hpp"
#include "transport/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quenlo::broker::server {

struct HandshakeFailure {
    std::string_view stage;
    MqttError error;
};
using HandshakeResult = std::expected<transport::Transport, HandshakeFailure>;
// The socket is on its worker context's own executor, as a plain TCP stream
// keeps it; the others take it over as a socket of any executor.
using Handshake = std::function<boost::asio::awaitable<HandshakeResult>(
    transport::tcp::ContextSocket socket, std::string peer, std::chrono::steady_clock::duration time_limit)>;

Handshake plain_handshake();
Handshake tls_handshake(std::shared_ptr<const tls_acceptor::TlsServerConfig> config, std::string_view failure_stage);
Handshake websocket_handshake(websocket_server::WebSocketServerConfig config);
Handshake websocket_tls_handshake(std::shared_ptr<const tls_acceptor::TlsServerConfig> tls,
                                  websocket_server::WebSocketServerConfig config);

}  // namespace quenlo::broker::server
