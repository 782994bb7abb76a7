/*
 * Turns a listener's settings into one OpenSSL server context that its connections share, or into
 * a configuration error that names the failing step. The build runs in a fixed order: policy,
 * client verification, certificate chain, key, then protocol selection, and the first failure
 * abandons the half-built context. The selection callback reads the protocol list kept beside the
 * context, so both live and die together.
 */
#include "broker/tls_acceptor/tls_server_config.hpp"

#include "broker/tls_acceptor/detail/tls_impl.hpp"
#include "transport/tls/openssl_objects.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace quenlo::broker::tls_acceptor {
namespace {

// The server's preference wins: the first of its protocols the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
    const auto* impl = static_cast<const TlsServerConfig::Impl*>(arg);
    for (const std::string& ours : impl->alpn_protocols) {
        // The client's list is length-prefixed names. With "mqtt" ours and 02 h2 04 mqtt offered
        // (inlen 8), i=0 reads length 2 and misses, then i=3 reads length 4, 3+1+4 just fits, and
        // out points at in+4.
        for (unsigned int i = 0; i < inlen;) {
            const unsigned int len = in[i];
            // A length that runs past the list ends the scan, so the compare below never reads
            // beyond inlen.
            if (i + 1 + len > inlen) break;
            if (len == ours.size() && std::equal(ours.begin(), ours.end(), in + i + 1)) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

}  // namespace

TlsServerConfig::TlsServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl, which the public
// header only declares.
TlsServerConfig::~TlsServerConfig() = default;

Result<std::shared_ptr<const TlsServerConfig>> build_tls_server_config(const TlsAcceptorConfig& config) {
    if (config.require_client_cert && !config.client_ca_certs) {
        return fail(MqttError::configuration("Client certificates require a trusted CA certificate"));
    }
    // OpenSSL's error queue belongs to the thread and keeps old entries, which could otherwise
    // surface in the messages built below.
    ERR_clear_error();
    auto impl = std::make_unique<TlsServerConfig::Impl>();
    SSL_CTX* ctx = impl->context.native_handle();

    if (!transport::tls::apply_tls_policy(ctx)) {
        return fail(
            MqttError::configuration(fmt::format("Failed to configure TLS: {}", transport::tls::openssl_errors())));
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

    if (config.client_ca_certs) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) {
            return fail(MqttError::configuration(
                fmt::format("Failed to build client verifier: {}", transport::tls::openssl_errors())));
        }
        SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
        for (const transport::tls::Certificate& ca : *config.client_ca_certs) {
            transport::tls::X509Ptr x = transport::tls::parse_cert(ca);
            // The store does the verifying, while the client CA list only supplies the names sent
            // to clients to help them choose a certificate. Both calls leave x with its own
            // reference to free.
            if (!x || X509_STORE_add_cert(store, x.get()) != 1 || SSL_CTX_add_client_CA(ctx, x.get()) != 1) {
                return fail(MqttError::configuration(
                    fmt::format("Failed to add client CA cert: {}", transport::tls::openssl_errors())));
            }
        }
        int mode = SSL_VERIFY_PEER;
        if (config.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx, mode, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }

    auto cert_error = [](std::string text) {
        return fail(MqttError::configuration(fmt::format("Failed to configure server cert: {}", text)));
    };
    if (config.cert_chain.empty()) return cert_error("no certificate");
    transport::tls::X509Ptr leaf = transport::tls::parse_cert(config.cert_chain.front());
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return cert_error(transport::tls::openssl_errors());
    for (std::size_t i = 1; i < config.cert_chain.size(); ++i) {
        transport::tls::X509Ptr link = transport::tls::parse_cert(config.cert_chain[i]);
        // Chain certificates attach to the context's current certificate, so the leaf must already
        // be set.
        if (!link || SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) return cert_error(transport::tls::openssl_errors());
    }
    transport::tls::PkeyPtr key = transport::tls::parse_key(config.private_key);
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return cert_error(transport::tls::openssl_errors());
    }

    impl->alpn_protocols = config.alpn_protocols;
    // The callback gets a raw pointer, which stays valid because moving the unique_ptr below does
    // not move the Impl. With an empty list no callback is set and ALPN is not negotiated.
    if (!impl->alpn_protocols.empty()) SSL_CTX_set_alpn_select_cb(ctx, select_alpn, impl.get());

    return std::make_shared<const TlsServerConfig>(std::move(impl));
}

}  // namespace quenlo::broker::tls_acceptor
