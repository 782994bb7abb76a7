#pragma once
// A TCP peer as the streams give it for log lines: "127.0.0.1:53422",
// "[::1]:53422".

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace quenlo::transport {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The socket's remote end, or "" when it has none (closed, say).
template <typename Socket>
std::string remote_endpoint_text(const Socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint_text(endpoint);
}

}  // namespace quenlo::transport
