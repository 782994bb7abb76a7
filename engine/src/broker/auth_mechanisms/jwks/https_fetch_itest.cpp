/*
 * Runs the fetch against a real TLS server on the loopback interface, so that certificate checks,
 * deadlines and size limits are tested together with the network code. Each test queues answers on
 * an HttpsTestServer, drives the coroutine to its end with block_on and compares the result, and
 * sometimes also what the server saw. The certificates come from one shared test PKI: one that the
 * client accepts, one for another name and one from an untrusted issuer. The last test adds the
 * key cache on top, with a manual clock.
 */
#include "broker/auth_mechanisms/jwks/https_fetch.hpp"

#include <gtest/gtest.h>

#include "broker/auth_mechanisms/jwks/key_cache.hpp"
#include "broker/auth_mechanisms/jwks/testing/https_test_server.hpp"
#include "broker/auth_mechanisms/jwks/testing/trusted_test_pki.hpp"
#include "crypto/testing/openssl_cli.hpp"
#include "encoding/base64.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using Kind = JwksFetchError::Kind;

class JwksHttps : public ::testing::Test {
protected:
    // Runs before the first fixture is constructed, so the shared PKI exists before any Runtime of
    // these tests.
    static void SetUpTestSuite() { testing::TrustedTestPki::shared(); }

    std::expected<std::string, JwksFetchError> get(const std::string& uri, FetchLimits limits = {}) {
        return rt_.block_on(https_get(uri, limits));
    }

    // A set with one RSA key. "AQAB" is the base64url form of 01 00 01, the exponent 65537. No
    // "alg" is given, so the parser assigns RS256, the algorithm the cache test asks for.
    static std::string jwks_with(std::string_view kid) {
        const auto& keys = crypto::testing::OpensslKeys::shared();
        return fmt::format(R"({{"keys":[{{"kty":"RSA","kid":"{}","n":"{}","e":"AQAB"}}]}})", kid,
                           encoding::base64url_encode(keys.rsa_modulus()));
    }

    runtime::Runtime rt_{2, 2};
    const testing::TrustedTestPki::Issued* good_ = &testing::TrustedTestPki::shared().good;
    const testing::TrustedTestPki::Issued* other_name_ = &testing::TrustedTestPki::shared().other_name;
    const testing::TrustedTestPki::Issued* untrusted_ = &testing::TrustedTestPki::shared().untrusted;
};

TEST_F(JwksHttps, FetchesAKeySetFromATrustedServerByAddressAndByName) {
    HttpsTestServer server(good_->cert, good_->key);
    server.answer(HttpsTestServer::ok(jwks_with("k1")));
    // The two hosts take different paths in the client: an address is matched as an IP address, a
    // name is matched as a DNS name and also sent in the handshake. The one queued answer has to
    // serve both rounds.
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
        auto keys = rt_.block_on(fetch_jwks(server.url("/realms/x/keys?v=1", host)));
        ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
        ASSERT_EQ(keys->size(), 1u);
        EXPECT_EQ(keys->at(0).kid, "k1");
        // Comparing the whole DER encoding covers the conversion from modulus and exponent, not
        // just the transport.
        EXPECT_EQ(keys->at(0).key, crypto::testing::OpensslKeys::shared().rsa_public_der());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("GET /realms/x/keys?v=1 HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find(fmt::format("Host: 127.0.0.1:{}", server.port())), std::string::npos);
}

// 204 and 304 are in the table because neither is an error status to HTTP, yet neither brings a
// key set.
TEST_F(JwksHttps, AnythingButTwoHundredIsAnHttpFailure) {
    const std::pair<HttpsTestServer::Answer, std::string> cases[] = {
        {HttpsTestServer::status(404, "Not Found"), "HTTP error: HTTP 404 Not Found"},
        {HttpsTestServer::status(304, "Not Modified"), "HTTP error: HTTP 304 Not Modified"},
        {HttpsTestServer::status(204, "No Content"), "HTTP error: HTTP 204 No Content"},
    };
    for (const auto& [answer, text] : cases) {
        HttpsTestServer server(good_->cert, good_->key);
        server.answer(answer);
        auto r = get(server.url("/keys"));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind, Kind::Http);
        EXPECT_EQ(r.error().to_string(), text);
    }
}

TEST_F(JwksHttps, StallingAndFloodingServersAreCutOffAtTheLimits) {
    // The stalling cases need a short deadline; the flood gets a long one, so that a
    // slow handshake on a loaded machine cannot turn the size cut-off into a time-out.
    struct Case {
        std::string name;
        HttpsTestServer::Answer answer;
        FetchLimits limits;
        Kind kind;
    };
    // The flooding body is 9 + 300 + 2 = 311 bytes, over the cap of 256.
    const Case cases[] = {
        {"no answer at all", HttpsTestServer::stall(), {400ms, 256}, Kind::Timeout},
        {"head, then a body that never ends", HttpsTestServer::stall_in_body(100), {400ms, 256}, Kind::Timeout},
        {"a body over the cap", HttpsTestServer::ok(R"({"keys":[)" + std::string(300, ' ') + "]}"),
         {10s, 256}, Kind::ConnectionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer server(good_->cert, good_->key);
        server.answer(c.answer);
        const auto start = std::chrono::steady_clock::now();
        auto r = get(server.url("/keys"), c.limits);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
        if (c.kind == Kind::Timeout) {
            // The lower bound shows that the deadline ended the fetch and not some earlier error.
            // The upper one leaves room for a slow machine but stays far below the default timeout
            // of 10 s.
            EXPECT_GE(took, c.limits.timeout);
            EXPECT_LT(took, 3s);
            EXPECT_EQ(r.error().to_string(), "request timeout");
        }
    }
}

TEST_F(JwksHttps, ServersThatCannotProveTheirNameAreRefused) {
    for (const auto* issued : {other_name_, untrusted_}) {
        HttpsTestServer server(issued->cert, issued->key);
        server.answer(HttpsTestServer::ok(jwks_with("k")));
        auto r = get(server.url("/keys"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::ConnectionFailed) << r.error().to_string();
        // Only the prefix is compared, as the text in the brackets comes from the TLS library.
        EXPECT_TRUE(r.error().to_string().starts_with("connection failed: client error (")) << r.error().to_string();
    }
}

TEST_F(JwksHttps, OnlyHttpsUrisAreFetched) {
    HttpsTestServer server(good_->cert, good_->key);
    server.answer(HttpsTestServer::ok(jwks_with("k")));
    const std::string plain = fmt::format("http://127.0.0.1:{}/keys", server.port());
    auto r = get(plain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid URI: JWKS URI must use HTTPS");
    // The server is listening at that port, so a count of zero shows that the scheme was refused
    // before any connection was opened.
    EXPECT_EQ(server.connections(), 0);

    // A relative reference already fails in the URI parser, before the scheme check. Its text is
    // the library's, so only the kind is compared.
    auto relative = get("/keys");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().kind, Kind::InvalidUri);

    // The scheme is compared after lower-casing.
    EXPECT_TRUE(get(fmt::format("HTTPS://127.0.0.1:{}/keys", server.port())).has_value());
}

// The initial fetch takes the first answer and the refresh the second. The manual clock moves 60 s
// ahead without a real wait.
TEST_F(JwksHttps, KeysRotateWhenTheCacheRefreshes) {
    HttpsTestServer server(good_->cert, good_->key);
    server.answer(HttpsTestServer::ok(jwks_with("2024")));
    server.answer(HttpsTestServer::ok(jwks_with("2025")));
    time::ManualClock clock;
    JwksKeyCache cache(clock);
    cache.add_source("https://idp.example", {server.url("/keys"), "unused", 60, 3600});
    rt_.block_on(cache.initial_fetch());
    EXPECT_TRUE(cache.get_key("https://idp.example", "2024", "RS256").has_value());
    clock.advance(60s);
    rt_.block_on(cache.refresh_pass());
    // A refresh replaces the source's keys instead of adding to them, so a key withdrawn by the
    // issuer stops being found.
    EXPECT_FALSE(cache.get_key("https://idp.example", "2024", "RS256").has_value());
    EXPECT_TRUE(cache.get_key("https://idp.example", "2025", "RS256").has_value());
    // One connection for each fetch: the lookups in between, including the failed one, opened
    // none.
    EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::jwks
