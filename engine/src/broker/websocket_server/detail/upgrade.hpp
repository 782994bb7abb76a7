#pragma once
// The upgrade sequence shared by WebSocket over TCP and over TLS. It is
// compiled once, in upgrade.cpp, over the erased carrier; each carrier's .cpp
// (accept_websocket_tcp.cpp, _tls.cpp) only wraps its stream.
//
//   read the HTTP request (headers at most 8 KiB)
//   not an upgrade request      -> the WebSocket layer answers 400 and fails
//   check_upgrade_request says  -> 404/403 with an empty body, fail
//   otherwise                   -> 101, naming the subprotocol when agreed
// All of it under one time limit that closes the socket when it passes.

#include "broker/websocket_server/websocket_server_config.hpp"
#include "error/mqtt_error.hpp"
#include "transport/transport.hpp"
#include "transport/websocket/erased_layer.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quenlo::broker::websocket_server::detail {

// `keep_alive` holds whatever the carrier needs to outlive it (the TLS server
// configuration).
boost::asio::awaitable<Result<transport::Transport>> upgrade(transport::websocket::ErasedLayer next,
                                                                   std::string peer, WebSocketServerConfig config,
                                                                   std::chrono::steady_clock::duration time_limit,
                                                                   bool client_certificate_verified,
                                                                   std::shared_ptr<const void> keep_alive);

}  // namespace quenlo::broker::websocket_server::detail
