#pragma once
// The TLS library's objects behind TlsServerConfig and TlsConnection. Included
// only by the .cpp files that run TLS handshakes or I/O.

#include "broker/tls_acceptor/tls_connection.hpp"
#include "broker/tls_acceptor/tls_server_config.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace quenlo::broker::tls_acceptor {

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct TlsServerConfig::Impl {
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
    std::vector<std::string> alpn_protocols;  // read by the ALPN selection callback
};

struct TlsConnection::Impl {
    Impl(boost::asio::ip::tcp::socket socket, std::shared_ptr<const TlsServerConfig> config)
        : config(std::move(config)), stream(std::move(socket), this->config->impl().context) {}

    std::shared_ptr<const TlsServerConfig> config;  // keeps the context alive
    TlsSocket stream;
    std::string peer;
    bool client_certificate_verified = false;
    std::vector<std::string> client_certificate_names;  // set only when verified
};

}  // namespace quenlo::broker::tls_acceptor
