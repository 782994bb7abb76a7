#pragma once
// Opening the byte stream to a server, for each kind of broker address. The
// stream comes back as the engine's Transport, so the client reads and
// writes packets with the same packet I/O as the broker.
//
//   auto t = co_await open_tcp_transport(endpoint, 30s);   // "Timeout", or Io with the system's text
//   auto s = co_await open_tls_transport(tls_config);      // to tls_config.addr, verifying tls_config.hostname
//   auto w = co_await open_websocket_transport(url, endpoint, tls_config_or_none, 30s);

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/tls/client_tls_config.hpp"
#include "error/mqtt_error.hpp"
#include "transport/transport.hpp"

namespace quenlo::client {

struct SocketOptions {
    bool keep_alive = true;  // SO_KEEPALIVE
};

// A TCP connection to `endpoint` within `timeout`: TCP_NODELAY, 4 MiB send
// and receive buffers, and the options. "Timeout", or Io with the system's text.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp_socket(
    const boost::asio::ip::tcp::endpoint& endpoint, std::chrono::nanoseconds timeout, SocketOptions options);

// TCP_NODELAY, SO_KEEPALIVE, 4 MiB send and receive buffers.
boost::asio::awaitable<Result<quenlo::transport::Transport>> open_tcp_transport(const boost::asio::ip::tcp::endpoint& endpoint,
                                                                            std::chrono::nanoseconds timeout);

// TLS over TCP to `config.addr`. The TCP connection and the handshake each
// have `config.connect_timeout` ("Timeout"). A host name that is neither a DNS
// name nor an IP address: Protocol "Invalid server hostname". A failed
// handshake (untrusted chain, wrong name, no common suite): Connection
// "TLS handshake failed: {}" with the library's text.
boost::asio::awaitable<Result<quenlo::transport::Transport>> open_tls_transport(ClientTlsConfig config);

}  // namespace quenlo::client
