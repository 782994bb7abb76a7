#pragma once
// Test helper: the certificates of the HTTPS key-set tests, made once per
// test process. The process trusts one CA only, through SSL_CERT_FILE (and
// SSL_CERT_DIR pointed at a directory without system roots), so a server's
// chain is checked exactly as a deployment with its own trust store would.
//
//   const auto& pki = TrustedTestPki::shared();
//   HttpsTestServer server(pki.good.cert, pki.good.key);   // localhost, 127.0.0.1
//
// Header-only (tests only).

#include <cstdlib>

#include "crypto/testing/openssl_cli.hpp"

namespace quenlo::broker::auth_mechanisms::jwks::testing {

struct TrustedTestPki {
    using Issued = crypto::testing::TestPki::Issued;

    crypto::testing::ScratchDir dir;
    crypto::testing::TestPki trusted{dir.path(), "Trusted CA"};
    crypto::testing::TestPki stranger{dir.path(), "Stranger CA"};
    Issued good = trusted.issue("good", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    Issued other_name = trusted.issue("other", "subjectAltName=DNS:other.example");
    Issued untrusted = stranger.issue("untrusted", "subjectAltName=IP:127.0.0.1");

    // Made on first use and kept for the process (its folder goes at exit);
    // every call (re)points the process's trust at it.
    static const TrustedTestPki& shared() {
        static const TrustedTestPki pki;
        setenv("SSL_CERT_FILE", pki.trusted.ca_cert().c_str(), 1);
        setenv("SSL_CERT_DIR", pki.dir.path().c_str(), 1);
        return pki;
    }
};

}  // namespace quenlo::broker::auth_mechanisms::jwks::testing
