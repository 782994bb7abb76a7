#pragma once
// The plain TCP kind of Transport, over an accepted socket.

#include <boost/asio/ip/tcp.hpp>

#include "transport/transport.hpp"

namespace quenlo::transport::tcp {

// Takes the socket over; sets TCP_NODELAY (MQTT packets are small and
// latency matters more than coalescing).
Transport make_tcp_transport(boost::asio::ip::tcp::socket socket);

}  // namespace quenlo::transport::tcp
