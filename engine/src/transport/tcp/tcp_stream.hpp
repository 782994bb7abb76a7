#pragma once
// The plain TCP kind of BrokerTransport, over an accepted socket.

#include <boost/asio/ip/tcp.hpp>

#include "transport/broker_transport.hpp"

namespace quenlo::transport::tcp {

// Takes the socket over; sets TCP_NODELAY (MQTT packets are small and
// latency matters more than coalescing).
BrokerTransport make_tcp_transport(boost::asio::ip::tcp::socket socket);

}  // namespace quenlo::transport::tcp
