#pragma once
// One built, immutable TLS server configuration, shared by every connection of
// its listener (the TLS library's context lives behind it).
//
// Policy: TLS 1.2 and 1.3 only; AEAD suites only (TLS 1.3 AES-256-GCM,
// AES-128-GCM, CHACHA20-POLY1305; TLS 1.2 ECDHE-ECDSA/RSA with the same three);
// groups X25519, P-256, P-384. With client CA certificates the server asks for
// a client certificate and verifies one that is sent; `require_client_cert`
// also refuses a client that sends none. ALPN: the server picks the first of
// its own protocols that the client offers; a client offering only others is
// refused (no_application_protocol alert); a client offering none is accepted.
//
// Thread safety: read-only after build; used by many handshakes at once.

#include "broker/tls_acceptor/tls_acceptor_config.hpp"
#include "error/mqtt_error.hpp"

#include <memory>

namespace quenlo::broker::tls_acceptor {

class TlsServerConfig {
public:
    ~TlsServerConfig();
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    struct Impl;
    Impl& impl() const { return *impl_; }
    explicit TlsServerConfig(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Configuration errors: "Client certificates require a trusted CA certificate",
// "Failed to configure TLS: {}", "Failed to add client CA cert: {}",
// "Failed to build client verifier: {}", "Failed to configure server cert: {}".
Result<std::shared_ptr<const TlsServerConfig>> build_tls_server_config(const TlsAcceptorConfig& config);

}  // namespace quenlo::broker::tls_acceptor
