#pragma once
// One accepted TLS connection after its server handshake, and the handshake.
//
//   auto tls = co_await accept_tls(config, std::move(socket), "10.0.0.5:51000", 10s);
//   if (!tls) ...;                                   // ConnectionError "TLS handshake failed: ..."
//   auto transport = make_tls_transport(std::move(*tls));   // MQTT over TLS
//   // or: websocket_server::accept_websocket(std::move(*tls), ...) for WebSocket over TLS
//
// Log lines (target quenlo::broker::tls_acceptor): DEBUG "Starting TLS
// handshake with {}", DEBUG "TLS handshake completed with {} (ALPN: {})" or
// "(no ALPN)", DEBUG "Client {} provided certificate", ERROR "TLS handshake
// failed with {}: {}". A peer that closes before the handshake completes fails
// with the text "tls handshake eof"; one that does not finish within the time
// limit with "tls handshake timed out".
//
// Thread safety: a TlsConnection is owned by one task.

#include "broker/tls_acceptor/tls_server_config.hpp"
#include "error/mqtt_error.hpp"
#include "transport/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quenlo::broker::tls_acceptor {

class TlsConnection {
public:
    struct Impl;
    explicit TlsConnection(std::unique_ptr<Impl> impl);
    ~TlsConnection();
    TlsConnection(TlsConnection&&) noexcept;
    TlsConnection& operator=(TlsConnection&&) noexcept;

    // The client sent a certificate and it verified against the client CAs.
    bool client_certificate_verified() const;
    // Subject CN and alternative names of the verified client certificate.
    const std::vector<std::string>& client_certificate_names() const;
    const std::string& peer() const;

    Impl& impl() { return *impl_; }
    std::unique_ptr<Impl> release();

private:
    std::unique_ptr<Impl> impl_;
};

boost::asio::awaitable<Result<TlsConnection>> accept_tls(std::shared_ptr<const TlsServerConfig> config,
                                                         boost::asio::ip::tcp::socket socket, std::string peer,
                                                         std::chrono::steady_clock::duration time_limit);

// MQTT over TLS: the connection as a Transport of the Tls kind.
transport::Transport make_tls_transport(TlsConnection connection);

}  // namespace quenlo::broker::tls_acceptor
