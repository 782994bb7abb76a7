#include "transport/tls/openssl_objects.hpp"

#include <openssl/err.h>

namespace quenlo::transport::tls {

X509Ptr parse_cert(const Certificate& cert) {
    const unsigned char* p = cert.der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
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

bool apply_tls_policy(SSL_CTX* ctx) {
    constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
    constexpr const char* kTls12Suites =
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
    return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 && SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 &&
           SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 && SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1;
}

}  // namespace quenlo::transport::tls
