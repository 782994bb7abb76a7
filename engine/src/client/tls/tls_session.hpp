#pragma once
// One outgoing TLS connection of the client: the context it was made with
// and the stream, kept together so the context outlives the stream. Used
// for MQTT over TLS and for WebSocket over TLS.
//
//   auto s = std::make_shared<TlsSession>(context, std::move(socket));
//   if (auto r = co_await s->handshake("broker.example", true, 30s); !r) ...;

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "error/mqtt_error.hpp"

namespace quenlo::client {

struct TlsSession {
    TlsSession(std::shared_ptr<boost::asio::ssl::context> ctx, boost::asio::ip::tcp::socket socket)
        : context(std::move(ctx)), stream(std::move(socket), *context) {}

    // The client handshake presenting `server_name` (SNI for a DNS name) and,
    // with `verify`, checking the certificate is for it. Protocol "Invalid
    // server hostname" before anything is sent for a name that is neither a
    // DNS name nor an IP address; "Timeout" after `limit`; Connection "TLS
    // handshake failed: {}" otherwise. The socket is closed on failure.
    boost::asio::awaitable<Result<void>> handshake(std::string_view server_name, bool verify,
                                                   std::chrono::nanoseconds limit);

    std::shared_ptr<boost::asio::ssl::context> context;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};

// True for a DNS host name or an IP address literal.
bool is_valid_server_name(std::string_view name);

}  // namespace quenlo::client
