#pragma once
// The TLS library's objects made from the DER bytes of pem.hpp, its queued
// error texts, and the protocol policy shared by both ends of our TLS
// connections (the listeners and the engine's client).
//
// Included only by .cpp files that talk to the TLS library.

#include "transport/tls/pem.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace quenlo::transport::tls {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Null when the bytes are no certificate / no key of the tagged encoding.
X509Ptr parse_cert(const Certificate& cert);
PkeyPtr parse_key(const PrivateKey& key);

// The library's queued error texts, oldest first, and the queue cleared;
// "unknown error" when none is queued.
std::string openssl_errors();

// TLS 1.2 and 1.3 only; AEAD suites only (TLS 1.3 AES-256-GCM, AES-128-GCM,
// CHACHA20-POLY1305; TLS 1.2 ECDHE-ECDSA/RSA with the same three); groups
// X25519, P-256, P-384. False when the library refuses a part of it.
bool apply_tls_policy(SSL_CTX* ctx);

}  // namespace quenlo::transport::tls
