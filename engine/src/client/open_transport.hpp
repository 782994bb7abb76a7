#pragma once
// Opening the byte stream to a server, for each kind of broker address. The
// stream comes back as the engine's BrokerTransport, so the client reads and
// writes packets with the same packet I/O as the broker.
//
//   auto t = co_await open_tcp_transport(endpoint, 30s);   // "Timeout", or Io with the system's text

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/mqtt_error.hpp"
#include "transport/broker_transport.hpp"

namespace quenlo::client {

// TCP_NODELAY, SO_KEEPALIVE, 4 MiB send and receive buffers.
boost::asio::awaitable<Result<quenlo::transport::BrokerTransport>> open_tcp_transport(const boost::asio::ip::tcp::endpoint& endpoint,
                                                                            std::chrono::nanoseconds timeout);

}  // namespace quenlo::client
