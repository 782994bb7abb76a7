#pragma once
// MQTT over WebSocket (over TCP for "ws", over TLS for "wss"): the upgrade
// asks for the subprotocol "mqtt" and is refused unless the server agrees;
// afterwards each write is one binary message, and binary messages are read
// as one byte stream (several packets in a message, or a packet over
// several messages); a text message ends the stream with an error.
//
//   auto url = parse_websocket_url("ws://broker:9001/mqtt");   // host "broker", port 9001, target "/mqtt"
//   auto t = co_await open_websocket_transport(*url, endpoint, std::nullopt, 30s, 1 << 20);
//
// Log lines (target quenlo::transport::websocket): ERROR "WebSocket connection
// timed out", ERROR "WebSocket connection failed" (error), INFO "WebSocket
// subprotocol negotiated" (subprotocol), DEBUG "WebSocket connection established".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/tls/client_tls_config.hpp"
#include "error/mqtt_error.hpp"
#include "transport/transport.hpp"

namespace quenlo::client {

struct WebSocketUrl {
    bool secure = false;  // "wss"
    std::string host;     // for the Host header and TLS: lower case, an IPv6 address in brackets
    std::uint16_t port = 0;
    std::string target;   // path and query, "/" at least
    friend bool operator==(const WebSocketUrl&, const WebSocketUrl&) = default;
};

// Protocol "Invalid WebSocket URL: {}" (the parser's text), "Unsupported
// WebSocket scheme: {}. Use 'ws' or 'wss'". No port: 80 for ws, 443 for wss.
Result<WebSocketUrl> parse_websocket_url(std::string_view text);

// Opens `url` on `endpoint` (an address its host resolved to) within
// `timeout` for the TCP connection, the TLS handshake (when `tls` is given:
// required for "wss") and the upgrade together ("Timeout"); other failures
// are Connection errors with the library's text. A message above
// `max_message_size` ends the reading with an error.
boost::asio::awaitable<Result<transport::Transport>> open_websocket_transport(
    WebSocketUrl url, boost::asio::ip::tcp::endpoint endpoint, std::optional<ClientTlsConfig> tls,
    std::chrono::nanoseconds timeout, std::size_t max_message_size);

}  // namespace quenlo::client
