#pragma once
// The plain TCP kind of Transport, over an accepted socket.

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/transport.hpp"

namespace quenlo::transport::tcp {

// A socket on its io_context's own executor type: the kind the stream keeps.
// One made so (the broker accepts onto it) is taken over as it is; any other
// socket leaves its reactor and joins its io_context's again under this type,
// at the cost of three system calls.
using ContextSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Takes the socket over; sets TCP_NODELAY (MQTT packets are small and
// latency matters more than coalescing).
Transport make_tcp_transport(ContextSocket socket);
Transport make_tcp_transport(boost::asio::ip::tcp::socket socket);

}  // namespace quenlo::transport::tcp
