// The federated provider against a key-set server on loopback over HTTPS:
// tokens verify with the keys the server publishes, follow them when they
// rotate, and an issuer whose address is plain http never gets any key.

#include "broker/auth_mechanisms/jwt_federated/federated_provider.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "broker/auth_setup/create_auth_provider.hpp"
#include "broker/auth_mechanisms/jwks/testing/https_test_server.hpp"
#include "broker/auth_mechanisms/jwks/testing/trusted_test_pki.hpp"
#include "broker/auth_mechanisms/jwt/testing/token_builder.hpp"
#include "encoding/base64.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::auth_mechanisms::jwt_federated {
namespace {

using namespace std::chrono_literals;
using auth::EnhancedAuthStatus;
using jwks::testing::HttpsTestServer;
using jwt::testing::Signer;

// These are only the `iss` values of the tokens; the keys come from a loopback address set per
// issuer. User ids below start with "idp.example", the host part of the first one. The second is
// itself an https name, and only its key address is plain http.
const std::string kIdp = "https://idp.example/realms/main";
const std::string kPlain = "https://plain.example";

// A key set holding the shared RSA key under `rsa_kid` and, when given, the
// shared P-256 key under `ec_kid`.
std::string key_set(std::string_view rsa_kid, std::string_view ec_kid = {}) {
    // The key pair is the same whatever kid it is published under, so a rotation in these tests
    // changes names and not key material.
    const auto& keys = crypto::testing::OpensslKeys::shared();
    std::string entries = fmt::format(R"({{"kty":"RSA","kid":"{}","n":"{}","e":"AQAB"}})", rsa_kid,
                                      encoding::base64url_encode(keys.rsa_modulus()));
    if (!ec_kid.empty()) {
        // Byte 0 is the point's format mark. x is bytes 1 to 32 and y is bytes 33 to 64, which is
        // why the slices start at 1 and 33.
        const auto& point = keys.ec_point();  // 0x04, x, y
        entries += fmt::format(R"(,{{"kty":"EC","crv":"P-256","kid":"{}","x":"{}","y":"{}"}})", ec_kid,
                               encoding::base64url_encode(std::span(point).subspan(1, 32)),
                               encoding::base64url_encode(std::span(point).subspan(33, 32)));
    }
    return R"({"keys":[)" + entries + "]}";
}

config::JwtIssuerConfig jwks_issuer(std::string issuer, std::string uri, std::uint64_t refresh_secs) {
    config::JwtIssuerConfig c;
    // The name is copied before the next line moves the string away; in the other order it would
    // be taken from a moved-from string.
    c.name = issuer;
    c.issuer = std::move(issuer);
    c.key_source.value = config::JwtJwksKeySource{std::move(uri), "/nonexistent/fallback.der", refresh_secs, 3600};
    return c;
}

config::AuthConfig federated(std::vector<config::JwtIssuerConfig> issuers) {
    config::AuthConfig cfg;
    cfg.auth_method = config::AuthMethod::JwtFederated;
    cfg.federated_jwt_config = config::FederatedJwtConfig{std::move(issuers), 60};
    return cfg;
}

// The token expires 600 seconds after `now`, so `now` must come from the same clock as the
// provider's. Without a kid the header leaves the member out entirely, which is what makes the
// provider try its keys.
std::string token(Signer signer, std::string_view issuer, std::optional<std::string_view> kid, std::uint64_t now) {
    const std::string alg = signer == Signer::Rs256 ? "RS256" : "ES256";
    const std::string header =
        kid ? fmt::format(R"({{"alg":"{}","kid":"{}"}})", alg, *kid) : fmt::format(R"({{"alg":"{}"}})", alg);
    return jwt::testing::sign_with(signer, header,
                                   jwt::testing::claims("alice", now + 600, fmt::format(R"(,"iss":"{}")", issuer)));
}

// The user id of an accepted token, or the reason string of a refusal.
std::string outcome(auth::AuthProvider& provider, runtime::Runtime& rt, const std::string& t) {
    // Blocks until the provider has answered. Success, refusal and error are all flattened to one
    // string, so a table can hold a user id in one column and a refusal text in the next.
    auto r = rt.block_on(provider.authenticate_enhanced("JWT", crypto::bytes_of(t), "client-1"));
    if (!r) return "error: " + r.error().to_string();
    if (r->status == EnhancedAuthStatus::Success) return r->user_id.value_or("<no user>");
    return r->reason_string.value_or("<no reason>");
}

// Holds what the tests share: a runtime to drive the provider's asynchronous calls and the
// certificates for the HTTPS servers. As a fixture member the runtime outlives the providers and
// servers that are local to a test body.
class FederatedJwks : public ::testing::Test {
protected:
    // Runs before the first fixture object exists, so the shared certificates are set up before
    // any runtime of this suite is created.
    static void SetUpTestSuite() { jwks::testing::TrustedTestPki::shared(); }

    runtime::Runtime rt_{2, 2};
    const jwks::testing::TrustedTestPki& pki_ = jwks::testing::TrustedTestPki::shared();
};

TEST_F(FederatedJwks, TokensVerifyWithFetchedKeysAndFollowTheirRotation) {
    HttpsTestServer server(pki_.good.cert, pki_.good.key);
    // One answer for each expected fetch: the first for building the provider, the second for the
    // refresh after the clock moves. The second set has neither the old RSA kid nor an EC key.
    server.answer(HttpsTestServer::ok(key_set("2024", "ec-2024")));
    server.answer(HttpsTestServer::ok(key_set("2025")));
    HttpsTestServer never_asked(pki_.good.cert, pki_.good.key);
    // A usable key set is ready here, so if the plain address were asked, the failure would show
    // as a connection and not pass unnoticed as a server without an answer.
    never_asked.answer(HttpsTestServer::ok(key_set("k")));
    const std::string plain_uri = fmt::format("http://127.0.0.1:{}/keys", never_asked.port());

    // Time moves only through advance(), so the test decides when a key set is due. The provider
    // is given the clock's address, and the clock is declared first so that it is destroyed last.
    time::ManualClock clock;
    const std::uint64_t now = clock.unix_secs();
    auto built = rt_.block_on(build_federated_provider(
        federated({jwks_issuer(kIdp, server.url("/keys"), 60), jwks_issuer(kPlain, plain_uri, 60)}),
        FederatedOptions{&clock, {}}));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    auto& provider = **built;
    // The refresh task's first pass runs at once: the plain address fails it
    // without a request; the fresh key set is left alone.
    for (int i = 0; i < 200 && provider.jwks().health(kPlain).consecutive_failures == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // The loop above waits at most 200 times 10 ms, about 2 seconds. Exactly one failure is
    // expected, which also shows that a single pass has run by now.
    ASSERT_EQ(provider.jwks().health(kPlain).consecutive_failures, 1u);

    struct Case {
        std::string name;
        std::string token;
        std::string before;  // before the rotation
        std::string after;
    };
    // The tokens are signed once and used in both rounds; advancing 60 seconds leaves them well
    // within their 600. A token with a kid stands or falls with that name: "2024" is refused after
    // the rotation although the same RSA key is still published as "2025". Without a kid the RSA
    // token passes in both rounds, while the ES256 token finds no key that fits and ends as an
    // invalid signature, not as a missing key.
    const Case cases[] = {
        {"RS256 with the first kid", token(Signer::Rs256, kIdp, "2024", now), "idp.example:alice",
         "key not found: 2024"},
        {"ES256 with its kid", token(Signer::Es256, kIdp, "ec-2024", now), "idp.example:alice",
         "key not found: ec-2024"},
        {"RS256 with the next kid", token(Signer::Rs256, kIdp, "2025", now), "key not found: 2025",
         "idp.example:alice"},
        {"RS256 without kid tries every key", token(Signer::Rs256, kIdp, std::nullopt, now), "idp.example:alice",
         "idp.example:alice"},
        {"ES256 without kid once its key is gone", token(Signer::Es256, kIdp, std::nullopt, now), "idp.example:alice",
         "invalid signature"},
        {"issuer behind a plain http address", token(Signer::Rs256, kPlain, "k", now), "key not found: k",
         "key not found: k"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(provider, rt_, c.token), c.before) << c.name;

    // 60 seconds is the refresh interval given to both issuers, so the key set has just become
    // due. The pass is then run directly, which spares the test a wait for the background task.
    clock.advance(60s);
    rt_.block_on(provider.jwks().refresh_pass());
    for (const auto& c : cases) EXPECT_EQ(outcome(provider, rt_, c.token), c.after) << c.name;
    // One connection for the build and one for the refresh. The "2025" token sent before the
    // rotation did not cause a fetch of its own, although its kid was unknown.
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(never_asked.connections(), 0);
}

TEST_F(FederatedJwks, TheChainsRefreshTaskRotatesKeysOnItsOwn) {
    HttpsTestServer server(pki_.good.cert, pki_.good.key);
    server.answer(HttpsTestServer::ok(key_set("2024")));
    server.answer(HttpsTestServer::ok(key_set("2025")));
    // No clock is handed to the provider in this test, so the tokens are dated by the system
    // clock.
    const std::uint64_t now = time::system_clock().unix_secs();
    // A refresh interval of one second: the task refetches on its own ticks.
    auto built = rt_.block_on(auth_setup::create_auth_provider(federated({jwks_issuer(kIdp, server.url("/keys"), 1)})));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    auto& provider = **built;
    EXPECT_EQ(outcome(provider, rt_, token(Signer::Rs256, kIdp, "2024", now)), "idp.example:alice");

    const std::string next = token(Signer::Rs256, kIdp, "2025", now);
    std::string seen;
    // Waits up to 100 times 50 ms, about 5 seconds, for the task to fetch the second set. The last
    // outcome stays in `seen`, so a timeout reports the refusal text that was still being
    // returned.
    for (int i = 0; i < 100 && (seen = outcome(provider, rt_, next)) != "idp.example:alice"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen, "idp.example:alice");
    EXPECT_EQ(outcome(provider, rt_, token(Signer::Rs256, kIdp, "2024", now)), "key not found: 2024");

    // Dropping the provider stops its task: the server hears no more.
    built->reset();
    // The count is taken after the provider is gone, and `provider` must not be used from here on.
    // The wait of 1.5 seconds is longer than the one-second refresh interval, so a task that was
    // still running would have had time to connect again.
    const int connections = server.connections();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server.connections(), connections);
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::jwt_federated
