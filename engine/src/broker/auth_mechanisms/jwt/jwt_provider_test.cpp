/*
 * Exercises the JWT provider from token text to authentication result, with tokens signed at test
 * time and a manual clock. A table drives check() through accepted tokens and each kind of
 * refusal, comparing the full reason text. The remaining tests cover refusals that come before
 * token parsing, the coroutine interface run on a small runtime, and construction from key files
 * written to a temporary folder. Log captures confirm the expected lines and that the secret is
 * absent from them.
 */
#include "broker/auth_mechanisms/jwt/jwt_provider.hpp"

#include <gtest/gtest.h>

#include "broker/auth/test_temp_dir.hpp"
#include "broker/auth_mechanisms/jwt/log_target.hpp"
#include "broker/auth_mechanisms/jwt/testing/token_builder.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::auth_mechanisms::jwt {
namespace {

using auth::EnhancedAuthStatus;
using codec::ReasonCode;
using config::JwtAlgorithm;
using testing::claims;
using testing::sign_hs256;
using testing::sign_with;
using testing::Signer;

// The literal nbf and exp values in the token table are written against this instant, so changing
// it means changing them too: 1700000031 is kNow + 31.
constexpr std::uint64_t kNow = 1'700'000'000;
// Exactly 32 characters, so a provider built from it does not fall under the recommended length
// and draws no warning.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kHs = R"({"alg":"HS256","typ":"JWT"})";
const std::string kRs = R"({"alg":"RS256"})";
const std::string kEs = R"({"alg":"ES256"})";

// The span points into the string, so the string has to stay alive until the check has returned.
std::span<const std::uint8_t> data_of(const std::string& s) { return crypto::bytes_of(s); }

// Gives each algorithm its key in the form create_jwt_provider would load: raw secret bytes, a DER
// public key, or an elliptic curve point. The shared key pairs also sign the tokens made by
// sign_with, so the signatures match.
JwtVerificationKey key_for(JwtAlgorithm alg) {
    const auto& keys = crypto::testing::OpensslKeys::shared();
    switch (alg) {
        case JwtAlgorithm::HS256: return {alg, std::vector<std::uint8_t>(kSecret.begin(), kSecret.end())};
        case JwtAlgorithm::RS256: return {alg, keys.rsa_public_der()};
        case JwtAlgorithm::ES256: return {alg, keys.ec_point()};
    }
    return {};
}

// One row of the table. The reason does double duty: when empty it means the token must be
// accepted and user is compared, otherwise it is the exact refusal text. A row that sets
// expects_iss_aud must spell out user first, as aggregate initialisation goes by position.
struct Case {
    std::string name;
    JwtAlgorithm configured;
    std::string token;
    std::optional<std::string> reason;  // none: accepted
    std::string user = "alice";
    bool expects_iss_aud = false;       // the provider is configured with issuer "idp" and audience "mqtt"
};

// Runs each row through a provider of its own, so the configured algorithm, issuer and audience
// can differ from row to row.
TEST(JwtProvider, TokenTable) {
    time::ManualClock clock(kNow);
    // Ten minutes ahead, well beyond the 30 second skew, so rows using it do not fail on expiry.
    const std::uint64_t later = kNow + 600;
    // The time rows sit on both sides of the skew limit. With a skew of 30, an exp of kNow - 31
    // gives a limit of kNow - 1, which has passed, while kNow - 30 gives exactly kNow and is still
    // accepted. Likewise nbf may be at most kNow + 30, so 1700000030 passes and 1700000031 does
    // not. Rows about issuer, audience or payload shape carry a valid signature and exp, so that
    // the refusal comes from the stage they name.
    const Case cases[] = {
        {"hs256 accepted", JwtAlgorithm::HS256, sign_hs256(kHs, claims("alice", later), kSecret), {}},
        {"rs256 accepted", JwtAlgorithm::RS256, sign_with(Signer::Rs256, kRs, claims("alice", later)), {}},
        {"es256 accepted", JwtAlgorithm::ES256, sign_with(Signer::Es256, kEs, claims("alice", later)), {}},
        {"alg none with a valid HMAC", JwtAlgorithm::HS256,
         sign_hs256(R"({"alg":"none"})", claims("alice", later), kSecret), {}},
        {"rs256 token against an HS256 key", JwtAlgorithm::HS256,
         sign_with(Signer::Rs256, kRs, claims("alice", later)), "invalid signature"},
        {"header says HS256 but the key is RSA", JwtAlgorithm::RS256,
         sign_hs256(kHs, claims("alice", later), std::string(crypto::testing::OpensslKeys::shared().rsa_public_der().begin(),
                                                             crypto::testing::OpensslKeys::shared().rsa_public_der().end())),
         "invalid signature"},
        {"es256 token against an RS256 key", JwtAlgorithm::RS256,
         sign_with(Signer::Es256, kEs, claims("alice", later)), "invalid signature"},
        {"wrong secret", JwtAlgorithm::HS256, sign_hs256(kHs, claims("alice", later), kSecret + "x"),
         "invalid signature"},
        {"expired past the skew", JwtAlgorithm::HS256, sign_hs256(kHs, claims("alice", kNow - 31), kSecret),
         "token expired"},
        {"expired within the skew", JwtAlgorithm::HS256, sign_hs256(kHs, claims("alice", kNow - 30), kSecret), {}},
        {"not yet valid", JwtAlgorithm::HS256,
         sign_hs256(kHs, claims("alice", later, R"(,"nbf":1700000031)"), kSecret), "token not yet valid"},
        {"nbf within the skew", JwtAlgorithm::HS256,
         sign_hs256(kHs, claims("alice", later, R"(,"nbf":1700000030)"), kSecret), {}},
        {"no exp", JwtAlgorithm::HS256, sign_hs256(kHs, R"({"sub":"alice"})", kSecret), "missing required claim: exp"},
        {"wrong issuer", JwtAlgorithm::HS256, sign_hs256(kHs, claims("alice", later, R"(,"iss":"other")"), kSecret),
         "invalid claim: issuer mismatch", "alice", true},
        {"no issuer", JwtAlgorithm::HS256, sign_hs256(kHs, R"({"sub":"alice","exp":1700000600,"aud":"mqtt"})", kSecret),
         "invalid claim: issuer mismatch", "alice", true},
        {"wrong audience", JwtAlgorithm::HS256,
         sign_hs256(kHs, claims("alice", later, R"(,"iss":"idp","aud":"web")"), kSecret),
         "invalid claim: audience mismatch", "alice", true},
        {"audience as array", JwtAlgorithm::HS256,
         sign_hs256(kHs, claims("alice", later, R"(,"iss":"idp","aud":["mqtt"])"), kSecret),
         "invalid JWT format: invalid payload JSON", "alice", true},
        {"exp with a fraction", JwtAlgorithm::HS256,
         sign_hs256(kHs, R"({"sub":"alice","exp":1700000600.0,"iss":"idp","aud":"mqtt"})", kSecret),
         "invalid JWT format: invalid payload JSON", "alice", true},
        {"header without alg", JwtAlgorithm::HS256, sign_hs256(R"({"typ":"JWT"})", claims("alice", later), kSecret),
         "invalid JWT format: invalid header JSON"},
        {"four segments", JwtAlgorithm::HS256, sign_hs256(kHs, claims("alice", later), kSecret) + ".x",
         "invalid JWT format: expected 3 parts"},
        {"two segments", JwtAlgorithm::HS256, "a.b", "invalid JWT format: expected 3 parts"},
        {"segment of length 1 mod 4", JwtAlgorithm::HS256, "abcde.abcd.abcd", "invalid JWT format: invalid base64"},
        {"not UTF-8", JwtAlgorithm::HS256, "\xC3(.a.b", "invalid JWT format: not UTF-8"},
        {"no sub", JwtAlgorithm::HS256,
         sign_hs256(kHs, R"({"exp":1700000600,"iss":"idp","aud":"mqtt"})", kSecret), "missing sub claim", "alice", true},
        {"empty sub is an identity", JwtAlgorithm::HS256, sign_hs256(kHs, claims("", later, R"(,"iss":"idp","aud":"mqtt")"), kSecret), {}, "", true},
    };
    for (const auto& c : cases) {
        // Names the row in the output of a failing expectation, which would otherwise show just
        // the shared line.
        SCOPED_TRACE(c.name);
        // Yields the expected claim value only for rows that ask for it; for the others the
        // provider gets nullopt and skips the issuer and audience checks.
        auto configured = [&](const char* v) { return c.expects_iss_aud ? std::optional<std::string>(v) : std::nullopt; };
        JwtAuthProvider provider(key_for(c.configured), configured("idp"), configured("mqtt"), 30, clock);
        const auto r = provider.check("JWT", data_of(c.token));
        EXPECT_EQ(r.auth_method, "JWT");
        // A single step decides the outcome, so there is never data to send back, whether the
        // token is accepted or refused.
        EXPECT_FALSE(r.auth_data.has_value());
        if (!c.reason) {
            // The refusal text is streamed so that an unexpected failure shows which stage
            // rejected the token.
            EXPECT_EQ(r.status, EnhancedAuthStatus::Success) << r.reason_string.value_or("");
            EXPECT_EQ(r.reason_code, ReasonCode::Success);
            EXPECT_EQ(r.user_id, c.user);
            EXPECT_FALSE(r.reason_string.has_value());
        } else {
            EXPECT_EQ(r.status, EnhancedAuthStatus::Failed);
            EXPECT_EQ(r.reason_code, ReasonCode::NotAuthorized);
            // Compares the whole wording, because clients read this text and a changed message is
            // a visible change.
            EXPECT_EQ(r.reason_string, c.reason);
            EXPECT_FALSE(r.user_id.has_value());
        }
    }
}

// The data "x" would fail as a malformed token, so getting BadAuthenticationMethod shows that the
// method is tested first.
TEST(JwtProvider, MethodAndMissingDataAreRefusedBeforeAnyTokenWork) {
    time::ManualClock clock(kNow);
    JwtAuthProvider provider(key_for(JwtAlgorithm::HS256), std::nullopt, std::nullopt, 0, clock);
    log::Capture logs;

    const auto lower = provider.check("jwt", data_of("x"));
    EXPECT_EQ(lower.status, EnhancedAuthStatus::Failed);
    EXPECT_EQ(lower.reason_code, ReasonCode::BadAuthenticationMethod);
    // The result repeats the method as the client sent it, not the name the provider supports.
    EXPECT_EQ(lower.auth_method, "jwt");
    EXPECT_FALSE(lower.reason_string.has_value());
    EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "JWT auth provider received non-JWT method"));

    const auto none = provider.check("JWT", std::nullopt);
    EXPECT_EQ(none.reason_code, ReasonCode::NotAuthorized);
    EXPECT_EQ(none.reason_string, "No JWT token provided");
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "JWT authentication failed: no token provided"));

    // Present but empty data is a token, and a malformed one.
    const std::string empty;
    EXPECT_EQ(provider.check("JWT", data_of(empty)).reason_string, "invalid JWT format: expected 3 parts");
    EXPECT_FALSE(logs.any_contains(kSecret));
}

// Drives the virtual operations through block_on, as they return awaitables. The skew is 0 here,
// and the token remains valid because the manual clock stands still at kNow, ten seconds before
// its exp.
TEST(JwtProvider, InterfaceOperations) {
    runtime::Runtime rt(1, 1);
    time::ManualClock clock(kNow);
    auto provider = std::make_shared<JwtAuthProvider>(key_for(JwtAlgorithm::HS256), std::nullopt, std::nullopt, 0, clock);
    const std::string token = sign_hs256(kHs, claims("bob", kNow + 10), kSecret);
    const auto peer = config::SocketAddress::v4({127, 0, 0, 1}, 1);

    EXPECT_TRUE(provider->supports_enhanced_auth());
    // A plain CONNECT is refused whatever the packet holds, so a default one is enough.
    auto plain = rt.block_on(provider->authenticate(codec::ConnectPacket{}, peer));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, auth::AuthResult::refused(ReasonCode::BadAuthenticationMethod));
    EXPECT_TRUE(rt.block_on(provider->authorize_publish("c", std::nullopt, "any/topic")));
    EXPECT_TRUE(rt.block_on(provider->authorize_subscribe("c", "bob", "#")));
    auto first = rt.block_on(provider->authenticate_enhanced("JWT", data_of(token), "c"));
    // Passes a different current user on purpose: the provider does not consult it, and the result
    // still carries the token's own sub.
    auto again = rt.block_on(provider->reauthenticate("JWT", data_of(token), "c", "someone-else"));
    // Both results must hold a value before they are dereferenced below, hence an assertion and
    // not an expectation.
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->user_id, "bob");
    EXPECT_EQ(*first, *again);
}

// Covers the path from key file to provider: how each kind of key is read, what is logged, and the
// wording of configuration errors.
TEST(JwtProvider, ConstructionReadsTheKeyFileOnce) {
    auth::testing::TempDir dir;
    // Writes the given bytes as the key file and builds a provider from it, with no issuer or
    // audience and a skew of 0, so that only the key handling varies between calls.
    auto make = [&](JwtAlgorithm alg, const std::string& file_bytes) {
        config::AuthConfig cfg;
        cfg.auth_method = config::AuthMethod::Jwt;
        cfg.jwt_config = config::JwtConfig{alg, dir.write("key", file_bytes), std::nullopt, std::nullopt, 0};
        return create_jwt_provider(cfg);
    };

    {   // Line ends around the secret are not part of it.
        log::Capture logs;
        auto p = make(JwtAlgorithm::HS256, " " + kSecret + "\r\n");
        ASSERT_TRUE(p.has_value());
        // Providers made by create_jwt_provider run on the system clock, not a manual one, so the
        // exp has to lie far in the future; 4'000'000'000 falls in the year 2096.
        const auto r = (*p)->check("JWT", data_of(sign_hs256(kHs, claims("a", 4'000'000'000), kSecret)));
        EXPECT_EQ(r.status, EnhancedAuthStatus::Success) << r.reason_string.value_or("");
        EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::server", "JWT authentication enabled"));
        EXPECT_FALSE(logs.any_contains(kSecret));
    }
    EXPECT_EQ(hs256_secret_from_file(" " + kSecret + "\r\n"), kSecret);
    // The literal is split after \xFF because a hex escape takes in as many hex digits as follow,
    // and c and d are hex digits. The invalid byte becomes EF BF BD, and only the newline at the
    // end is trimmed.
    EXPECT_EQ(hs256_secret_from_file("ab\xFF" "cd\n"), "ab\xEF\xBF\xBD" "cd");

    {   // A short secret works but is warned about; an empty one is refused.
        log::Capture logs;
        EXPECT_TRUE(make(JwtAlgorithm::HS256, "short").has_value());
        EXPECT_TRUE(logs.contains(log::Level::Warn, "quenlo::broker::server", "JWT HS256 secret is shorter than 32 bytes"));
        // The file is not empty, but it holds nothing except white space, so the test proves that
        // the check runs after trimming.
        auto empty = make(JwtAlgorithm::HS256, " \r\n\t");
        ASSERT_FALSE(empty.has_value());
        EXPECT_EQ(empty.error().kind(), ErrorKind::Configuration);
        EXPECT_NE(empty.error().to_string().find("secret"), std::string::npos);
    }
    {   // Public keys are taken byte for byte.
        const auto& der = crypto::testing::OpensslKeys::shared().rsa_public_der();
        // Shows that a binary key file is accepted at construction; no token is checked with it
        // here.
        auto rs = make(JwtAlgorithm::RS256, std::string(der.begin(), der.end()));
        ASSERT_TRUE(rs.has_value());
    }

    config::AuthConfig none;
    EXPECT_EQ(create_jwt_provider(none).error().to_string(), "Configuration error: JWT authentication requires jwt_config");
    // The same config object now has a jwt_config, so creation gets past the first check and fails
    // on reading the file.
    none.jwt_config = config::JwtConfig{JwtAlgorithm::RS256, dir.path() / "missing", std::nullopt, std::nullopt, 0};
    EXPECT_EQ(create_jwt_provider(none).error().to_string(),
              "Configuration error: Failed to read JWT key file: No such file or directory");
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::jwt
