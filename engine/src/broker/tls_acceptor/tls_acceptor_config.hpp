#pragma once
// The server-side TLS material of one listener kind, before it is built into
// a TLS server configuration (tls_server_config.hpp).
//
//   auto cfg = TlsAcceptorConfig::create(std::move(chain), std::move(key))
//                  .with_client_ca_certs(std::move(cas));
//   cfg.require_client_cert = true;
//
// `create` starts with the ALPN list {"mqtt"}, no client CA certificates and
// no client certificate required. WebSocket over TLS replaces the ALPN list by
// {"http/1.1"}.

#include "transport/tls/pem.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quenlo::broker::tls_acceptor {

struct TlsAcceptorConfig {
    transport::tls::PrivateKey private_key;
    std::vector<transport::tls::Certificate> cert_chain;  // leaf first
    std::vector<std::string> alpn_protocols{"mqtt"};  // in order of preference
    std::optional<std::vector<transport::tls::Certificate>> client_ca_certs;
    bool require_client_cert = false;

    static TlsAcceptorConfig create(std::vector<transport::tls::Certificate> chain, transport::tls::PrivateKey key) {
        return TlsAcceptorConfig{std::move(key), std::move(chain), {"mqtt"}, std::nullopt, false};
    }
    TlsAcceptorConfig with_alpn_protocols(std::vector<std::string> protocols) && {
        alpn_protocols = std::move(protocols);
        return std::move(*this);
    }
    TlsAcceptorConfig with_client_ca_certs(std::vector<transport::tls::Certificate> certs) && {
        client_ca_certs = std::move(certs);
        return std::move(*this);
    }
};

}  // namespace quenlo::broker::tls_acceptor
