#include "broker/tls_acceptor/tls_server_config.hpp"

#include "broker/tls_acceptor/detail/tls_impl.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace quenlo::broker::tls_acceptor {
namespace {

// The library's queued error texts, oldest first, and the queue cleared.
std::string openssl_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? std::string("unknown error") : text;
}

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

X509Ptr parse_cert(const Certificate& cert) {
    const unsigned char* p = cert.der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
    return x;
}

PkeyPtr parse_key(const PrivateKey& key) {
    const unsigned char* p = key.der.data();
    const long len = static_cast<long>(key.der.size());
    switch (key.encoding) {
        case KeyEncoding::Pkcs1: return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
        case KeyEncoding::Sec1: return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
        case KeyEncoding::Pkcs8: return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, len));
    }
    return nullptr;
}

// The server's preference wins: the first of its protocols the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
    const auto* impl = static_cast<const TlsServerConfig::Impl*>(arg);
    for (const std::string& ours : impl->alpn_protocols) {
        for (unsigned int i = 0; i < inlen;) {
            const unsigned int len = in[i];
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
TlsServerConfig::~TlsServerConfig() = default;

Result<std::shared_ptr<const TlsServerConfig>> build_tls_server_config(const TlsAcceptorConfig& config) {
    if (config.require_client_cert && !config.client_ca_certs) {
        return fail(MqttError::configuration("Client certificates require a trusted CA certificate"));
    }
    ERR_clear_error();
    auto impl = std::make_unique<TlsServerConfig::Impl>();
    SSL_CTX* ctx = impl->context.native_handle();

    constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
    constexpr const char* kTls12Suites =
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 || SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
        return fail(MqttError::configuration(fmt::format("Failed to configure TLS: {}", openssl_errors())));
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

    if (config.client_ca_certs) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) {
            return fail(MqttError::configuration(fmt::format("Failed to build client verifier: {}", openssl_errors())));
        }
        SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
        for (const Certificate& ca : *config.client_ca_certs) {
            X509Ptr x = parse_cert(ca);
            if (!x || X509_STORE_add_cert(store, x.get()) != 1 || SSL_CTX_add_client_CA(ctx, x.get()) != 1) {
                return fail(MqttError::configuration(fmt::format("Failed to add client CA cert: {}", openssl_errors())));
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
    X509Ptr leaf = parse_cert(config.cert_chain.front());
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return cert_error(openssl_errors());
    for (std::size_t i = 1; i < config.cert_chain.size(); ++i) {
        X509Ptr link = parse_cert(config.cert_chain[i]);
        if (!link || SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) return cert_error(openssl_errors());
    }
    PkeyPtr key = parse_key(config.private_key);
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return cert_error(openssl_errors());
    }

    impl->alpn_protocols = config.alpn_protocols;
    if (!impl->alpn_protocols.empty()) SSL_CTX_set_alpn_select_cb(ctx, select_alpn, impl.get());

    return std::make_shared<const TlsServerConfig>(std::move(impl));
}

}  // namespace quenlo::broker::tls_acceptor
