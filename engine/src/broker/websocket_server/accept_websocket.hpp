#pragma once
// The WebSocket upgrade of one accepted connection, over TCP or over an
// accepted TLS connection, giving the connection's Transport.
//
//   auto t = co_await accept_websocket(std::move(socket), "10.0.0.5:51000", cfg, 10s);
//   if (!t) ...;   // ConnectionError "WebSocket handshake failed: ..."
//
// The request is checked by check_upgrade_request (handshake_check.hpp); a
// refusal is answered with its HTTP status and an empty body. After the
// upgrade, each binary message's payload is part of the MQTT byte stream and
// each write is one binary message (websocket_stream.hpp says how messages and
// errors map). Messages larger than the smaller of the two size limits end the
// connection's reading with an error.
//
// Log lines (target quenlo::broker::websocket_server): DEBUG "Starting
// WebSocket handshake with {}", DEBUG "WebSocket handshake completed with {}",
// ERROR "WebSocket handshake failed with {}: {}". A client that does not
// complete the upgrade within the time limit fails with "websocket handshake
// timed out".

#include "broker/tls_acceptor/tls_connection.hpp"
#include "broker/websocket_server/websocket_server_config.hpp"
#include "error/mqtt_error.hpp"
#include "transport/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace quenlo::broker::websocket_server {

boost::asio::awaitable<Result<transport::Transport>> accept_websocket(
    boost::asio::ip::tcp::socket socket, std::string peer, WebSocketServerConfig config,
    std::chrono::steady_clock::duration time_limit);

boost::asio::awaitable<Result<transport::Transport>> accept_websocket(
    tls_acceptor::TlsConnection connection, std::string peer, WebSocketServerConfig config,
    std::chrono::steady_clock::duration time_limit);

}  // namespace quenlo::broker::websocket_server
