/*
 * Exercises the provider against real signatures, a manual clock and key sets supplied by a local
 * coroutine, so that neither wall time nor a network decides a result. `Fixture` writes the key
 * files, builds a provider over a standard group of issuers and fills its cache; `rebuild` swaps
 * in other issuers, after which skew and ACL must be set again. The tests go from single tokens
 * through issuer settings and role lifetime to construction errors and the startup order of
 * `build_federated_provider`. Refusals are told apart by their exact reason text.
 */
#include "broker/auth_mechanisms/jwt_federated/federated_provider.hpp"

#include <gtest/gtest.h>

#include "broker/auth/test_temp_dir.hpp"
#include "broker/auth_mechanisms/jwt/testing/token_builder.hpp"
#include "broker/auth_mechanisms/jwt_federated/log_target.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::auth_mechanisms::jwt_federated {
namespace {

using auth::EnhancedAuthStatus;
using codec::ReasonCode;
using config::JwtAlgorithm;
using jwt::testing::claims;
using jwt::testing::sign_hs256;
using jwt::testing::sign_with;
using jwt::testing::Signer;

constexpr std::uint64_t kNow = 1'700'000'000;
// Ten minutes ahead, so expiry never decides a case that is about something else.
constexpr std::uint64_t kLater = kNow + 600;

// The names have different shapes to test the derived prefix: this URL gives "static.example"
// without its path, while the plain text "hmac-issuer" is used whole.
const std::string kStatic = "https://static.example/realm";
const std::string kHmac = "hmac-issuer";
const std::string kJwks = "https://jwks.example";
const std::string kFallback = "https://fallback.example/x";
const std::string kOff = "https://off.example";

// Starts with a comma because it is spliced in after the claims that the builder writes. Nothing
// is escaped, so an issuer must not contain a quote or backslash.
std::string iss(const std::string& issuer) { return R"(,"iss":")" + issuer + "\""; }

config::JwtIssuerConfig static_issuer(std::string issuer, JwtAlgorithm alg, std::filesystem::path path) {
    config::JwtIssuerConfig c;
    // Copied before the next line moves `issuer` away; in the other order the name could come out
    // empty.
    c.name = issuer;
    c.issuer = std::move(issuer);
    c.key_source.value = config::JwtStaticFileKeySource{alg, std::move(path)};
    return c;
}

config::JwtIssuerConfig jwks_issuer(std::string issuer, std::filesystem::path fallback) {
    config::JwtIssuerConfig c;
    c.name = issuer;
    c.issuer = std::move(issuer);
    // Uses `c.name` since `issuer` has been moved from. The `.invalid` domain is reserved and
    // never resolves, so a forgotten fetch replacement cannot reach a real server.
    c.key_source.value = config::JwtJwksKeySource{"https://keys.invalid/" + c.name, std::move(fallback), 3600, 86400};
    return c;
}

// Members are destroyed in reverse order, so the provider goes before the clock it refers to. The
// fetch callback captures `this`, so a fixture must stay where it was built.
struct Fixture {
    auth::testing::TempDir dir;
    runtime::Runtime rt{1, 1};
    time::ManualClock clock{kNow};
    const crypto::testing::OpensslKeys& keys = crypto::testing::OpensslKeys::shared();
    std::shared_ptr<FederatedJwtAuthProvider> provider;

    // DER is binary and may contain zero bytes, hence the iterator pair in place of a C string.
    // Each call writes the same file again.
    std::filesystem::path rsa_file() { return dir.write("rsa.der", std::string(keys.rsa_public_der().begin(), keys.rsa_public_der().end())); }

    Fixture() {
        // One issuer for each way to get a key: static RSA, static HMAC, key set alone, key set
        // with a fallback, and a disabled one.
        std::vector<config::JwtIssuerConfig> issuers{
            static_issuer(kStatic, JwtAlgorithm::RS256, rsa_file()),
            static_issuer(kHmac, JwtAlgorithm::HS256, dir.write("hmac", "0123456789abcdef0123456789abcdef\n")),
            jwks_issuer(kJwks, dir.path() / "no-fallback"),
            jwks_issuer(kFallback, rsa_file()),
            static_issuer(kOff, JwtAlgorithm::RS256, rsa_file()),
        };
        issuers.back().enabled = false;
        // Points the disabled issuer at a file that does not exist. If `create` opened it,
        // building the fixture would fail.
        issuers.back().key_source.value = config::JwtStaticFileKeySource{JwtAlgorithm::RS256, dir.path() / "unread"};
        rebuild(std::move(issuers));
    }

    // Replaces the provider by one over these issuers (static key paths left
    // empty are given the shared RSA key).
    void rebuild(std::vector<config::JwtIssuerConfig> issuers) {
        // Works on the by-value copy, so the caller's configs keep their empty paths.
        for (auto& i : issuers)
            if (auto* s = std::get_if<config::JwtStaticFileKeySource>(&i.key_source.value); s && s->path.empty())
                s->path = rsa_file();
        FederatedOptions options{&clock, [this](const jwks::JwksSource& s) { return fetch(s); }};
        provider = FederatedJwtAuthProvider::create(issuers, std::move(options)).value();
        // Fills the cache now, because `check` does no I/O and would otherwise find no set keys.
        rt.block_on(provider->jwks().initial_fetch());
    }

    boost::asio::awaitable<jwks::FetchResult> fetch(const jwks::JwksSource& source) {
        std::vector<jwks::JwksKey> set{{"ec1", "ES256", keys.ec_point()}};
        // Only this issuer's set has an RSA key. For the fallback issuer an RS256 token can
        // therefore be verified by nothing but its fallback file. RSA goes first, so a search
        // without a `kid` has a non-matching key to get past.
        if (source.issuer == kJwks) set.insert(set.begin(), jwks::JwksKey{"rsa1", "RS256", keys.rsa_public_der()});
        co_return set;
    }

    auth::EnhancedAuthResult check(const std::string& token) { return provider->check("JWT", crypto::bytes_of(token)); }
};

// All rows share one provider. No ACL is attached, so no role state passes from one row to the
// next.
TEST(FederatedProvider, TokenTable) {
    Fixture f;
    // Equals the content of the fixture's HMAC file, whose line end is part of the key.
    const std::string hmac_secret_with_newline = "0123456789abcdef0123456789abcdef\n";
    struct Case {
        std::string name;
        std::string token;
        std::string expected;  // user id, or the reason string of a refusal
        bool accepted;
    };
    const std::string rs = R"({"alg":"RS256"})", es = R"({"alg":"ES256"})";
    // Many refused rows differ from an accepted one in a single point. With the default provider
    // skew of 60, an `exp` 59 seconds back passes and 61 fails. A subject of 257 bytes is one over
    // the limit. For the fallback issuer, ES256 with kid "ec1" finds the cached key, while ES256
    // without a `kid` meets only the RSA fallback and is refused.
    const Case cases[] = {
        {"static rsa", sign_with(Signer::Rs256, rs, claims("alice", kLater, iss(kStatic))), "static.example:alice", true},
        {"static rsa with a kid: the static key decides",
         sign_with(Signer::Rs256, R"({"alg":"RS256","kid":"x"})", claims("alice", kLater, iss(kStatic))),
         "static.example:alice", true},
        {"static rsa refuses an HMAC over the key bytes",
         sign_hs256(R"({"alg":"HS256"})", claims("alice", kLater, iss(kStatic)),
                    std::string(f.keys.rsa_public_der().begin(), f.keys.rsa_public_der().end())),
         "invalid signature", false},
        {"static hmac keeps the file's line end",
         sign_hs256(R"({"alg":"HS256"})", claims("bob", kLater, iss(kHmac)), hmac_secret_with_newline),
         "hmac-issuer:bob", true},
        {"static hmac without the line end",
         sign_hs256(R"({"alg":"HS256"})", claims("bob", kLater, iss(kHmac)), "0123456789abcdef0123456789abcdef"),
         "invalid signature", false},
        {"key set by kid, rsa", sign_with(Signer::Rs256, R"({"alg":"RS256","kid":"rsa1"})", claims("c", kLater, iss(kJwks))),
         "jwks.example:c", true},
        {"key set by kid, ec", sign_with(Signer::Es256, R"({"alg":"ES256","kid":"ec1"})", claims("c", kLater, iss(kJwks))),
         "jwks.example:c", true},
        {"key set: kid and alg must both match",
         sign_with(Signer::Es256, R"({"alg":"ES256","kid":"rsa1"})", claims("c", kLater, iss(kJwks))),
         "key not found: rsa1", false},
        {"key set: unknown kid", sign_with(Signer::Rs256, R"({"alg":"RS256","kid":"zzz"})", claims("c", kLater, iss(kJwks))),
         "key not found: zzz", false},
        {"key set without kid tries every key", sign_with(Signer::Es256, es, claims("c", kLater, iss(kJwks))),
         "jwks.example:c", true},
        {"key set refuses other algorithms",
         sign_hs256(R"({"alg":"HS256","kid":"rsa1"})", claims("c", kLater, iss(kJwks)), "k"), "key not found: rsa1",
         false},
        {"fallback key verifies rsa without kid", sign_with(Signer::Rs256, rs, claims("d", kLater, iss(kFallback))),
         "fallback.example:d", true},
        {"fallback key for an unknown kid",
         sign_with(Signer::Rs256, R"({"alg":"RS256","kid":"nope"})", claims("d", kLater, iss(kFallback))),
         "fallback.example:d", true},
        {"fallback key is rsa only", sign_with(Signer::Es256, es, claims("d", kLater, iss(kFallback))),
         "invalid signature", false},
        {"cached key of a fallback issuer", sign_with(Signer::Es256, R"({"alg":"ES256","kid":"ec1"})", claims("d", kLater, iss(kFallback))),
         "fallback.example:d", true},
        {"disabled issuer", sign_with(Signer::Rs256, rs, claims("e", kLater, iss(kOff))), "unknown issuer: " + kOff, false},
        {"no issuer", sign_with(Signer::Rs256, rs, claims("e", kLater)), "unknown issuer: ", false},
        {"issuer compared exactly", sign_with(Signer::Rs256, rs, claims("e", kLater, iss(kStatic + "/"))),
         "unknown issuer: " + kStatic + "/", false},
        {"provider skew beats the issuer's", sign_with(Signer::Rs256, rs, claims("a", kNow - 59, iss(kStatic))),
         "static.example:a", true},
        {"expired beyond both skews", sign_with(Signer::Rs256, rs, claims("a", kNow - 61, iss(kStatic))),
         "token expired", false},
        {"no exp", sign_with(Signer::Rs256, rs, R"({"sub":"a","iss":")" + kStatic + "\"}"),
         "missing required claim: exp", false},
        {"sub with a colon", sign_with(Signer::Rs256, rs, claims("a:b", kLater, iss(kStatic))),
         "invalid claim: sub claim contains invalid character ':'", false},
        {"sub too long", sign_with(Signer::Rs256, rs, claims(std::string(257, 's'), kLater, iss(kStatic))),
         "invalid claim: sub claim too long", false},
        {"payload read before the signature", "eyJhbGciOiJSUzI1NiJ9.bm90IGpzb24.c2ln",
         "invalid JWT format: invalid payload JSON", false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as all rows share the same assertions.
        SCOPED_TRACE(c.name);
        const auto r = f.check(c.token);
        EXPECT_EQ(r.auth_method, "JWT");
        if (c.accepted) {
            // Prints the reason of an unexpected refusal, which the status alone would hide.
            EXPECT_EQ(r.status, EnhancedAuthStatus::Success) << r.reason_string.value_or("");
            EXPECT_EQ(r.user_id, c.expected);
        } else {
            EXPECT_EQ(r.status, EnhancedAuthStatus::Failed);
            // The same code for every refused row, so the reason text below is what shows which
            // check stopped the token.
            EXPECT_EQ(r.reason_code, ReasonCode::NotAuthorized);
            EXPECT_EQ(r.reason_string, c.expected);
            // A refusal must not carry an identity that a caller could pick up.
            EXPECT_FALSE(r.user_id.has_value());
        }
    }
}

TEST(FederatedProvider, IssuerSettingsShapeTheUserIdAndAudience) {
    // The empty path is filled with the shared RSA key by `rebuild`.
    auto strict = static_issuer("https://strict.example", JwtAlgorithm::RS256, "");
    strict.audience = "mqtt";
    strict.issuer_prefix = "corp";
    strict.clock_skew_secs = 120;
    Fixture f;
    f.rebuild({strict});
    // Has to follow `rebuild`, which creates a new provider with the default skew of 60.
    f.provider->set_clock_skew(10);
    const std::string rs = R"({"alg":"RS256"})";
    const std::string i = iss("https://strict.example");
    // Passes only through the issuer's 120 seconds: 119 is beyond both the 10 set above and the
    // default 60. The configured "corp" also replaces the prefix derived from the URL.
    EXPECT_EQ(f.check(sign_with(Signer::Rs256, rs, claims("a", kNow - 119, i + R"(,"aud":"mqtt")"))).user_id, "corp:a");
    // Time is checked before the audience, so `exp` has to be valid for the audience error to
    // show.
    EXPECT_EQ(f.check(sign_with(Signer::Rs256, rs, claims("a", kLater, i + R"(,"aud":"web")"))).reason_string,
              "invalid claim: audience mismatch");
    // A missing `aud` is refused just like a wrong one.
    EXPECT_EQ(f.check(sign_with(Signer::Rs256, rs, claims("a", kLater, i))).reason_string,
              "invalid claim: audience mismatch");
}

TEST(FederatedProvider, RolesReachTheAclManagerAndSessionRolesAreWithdrawn) {
    auto binding = static_issuer("https://roles.example", JwtAlgorithm::RS256, "");
    binding.auth_mode = config::JwtAuthMode::ClaimBinding;
    binding.role_mappings = {
        {"dept", config::ClaimPattern::make(config::ClaimPatternKind::Equals, "ops").value(), {"operators"}}};
    // Copied after the mapping is set, so both issuers grant "operators" for dept "ops". Despite
    // its name, `scoped` is the one whose roles outlive the session.
    auto scoped = binding;
    scoped.issuer = "https://kept.example";
    scoped.session_scoped_roles = false;
    Fixture f;
    f.rebuild({binding, scoped});
    // Attached after `rebuild`, since a new provider has no ACL. The rules name only a role and no
    // user, so any access granted below must come from token claims.
    f.provider->with_acl_manager(std::make_shared<acl::AclManager>(
        std::nullopt, acl::parse_acl_text("role operators topic plant/# permission readwrite\n")));
    auto& rt = f.rt;
    auto p = f.provider;

    const std::string rs = R"({"alg":"RS256"})";
    // The call matters for its side effect too: it stores the roles that the next checks rely on.
    const auto ops = f.check(sign_with(Signer::Rs256, rs, claims("ann", kLater, iss(binding.issuer) + R"(,"dept":"ops")")));
    ASSERT_EQ(ops.user_id, "roles.example:ann");
    EXPECT_TRUE(rt.block_on(p->authorize_publish("c", "roles.example:ann", "plant/a")));
    // This user never presented a token, so no roles are stored under the id.
    EXPECT_FALSE(rt.block_on(p->authorize_publish("c", "roles.example:other", "plant/a")));
    EXPECT_TRUE(rt.block_on(p->authorize_subscribe("c", "roles.example:ann", "plant/#")));

    // Re-authentication with other claims replaces the roles.
    f.check(sign_with(Signer::Rs256, rs, claims("ann", kLater, iss(binding.issuer) + R"(,"dept":"sales")")));
    // "sales" matches no mapping, so the new role set is empty and the earlier "operators" is
    // gone.
    EXPECT_FALSE(rt.block_on(p->authorize_publish("c", "roles.example:ann", "plant/a")));

    // Session-scoped roles go with the session; others stay.
    f.check(sign_with(Signer::Rs256, rs, claims("ann", kLater, iss(binding.issuer) + R"(,"dept":"ops")")));
    // Kim's issuer keeps roles after the session ends. Ann was given "ops" again just above;
    // otherwise her denial after cleanup would prove nothing, as "sales" had already emptied her
    // roles.
    f.check(sign_with(Signer::Rs256, rs, claims("kim", kLater, iss(scoped.issuer) + R"(,"dept":"ops")")));
    log::Capture logs;
    rt.block_on(p->cleanup_session("roles.example:ann"));
    rt.block_on(p->cleanup_session("kept.example:kim"));
    EXPECT_FALSE(rt.block_on(p->authorize_publish("c", "roles.example:ann", "plant/a")));
    EXPECT_TRUE(rt.block_on(p->authorize_publish("c", "kept.example:kim", "plant/a")));
    EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "Cleaned up session-bound federated roles"));
}

TEST(FederatedProvider, WithoutAclEverythingIsAllowedAndPlainConnectRefused) {
    Fixture f;
    auto& rt = f.rt;
    // Allowed even without a user id, because the missing ACL decides before the id is looked at.
    EXPECT_TRUE(rt.block_on(f.provider->authorize_publish("c", std::nullopt, "x")));
    EXPECT_TRUE(rt.block_on(f.provider->authorize_subscribe("c", "u", "#")));
    // Must return without touching the ACL pointer, which is null here.
    rt.block_on(f.provider->cleanup_session("u"));
    EXPECT_EQ(rt.block_on(f.provider->authenticate(codec::ConnectPacket{}, config::SocketAddress::v4({1, 1, 1, 1}, 1)))
                  .value(),
              auth::AuthResult::refused(ReasonCode::BadAuthenticationMethod));
    // Wrong method and missing token at once: the method is tested first, so its code is the one
    // returned, without a reason string.
    const auto lower = f.provider->check("jwt", std::nullopt);
    EXPECT_EQ(lower.reason_code, ReasonCode::BadAuthenticationMethod);
    EXPECT_FALSE(lower.reason_string.has_value());
    // With the exact method name the same missing token gets as far as its own refusal.
    EXPECT_EQ(f.provider->check("JWT", std::nullopt).reason_string, "No JWT token provided");
}

TEST(FederatedProvider, KeyFilesAtConstruction) {
    auth::testing::TempDir dir;
    // Captures across all the `create` calls below. The default HTTPS fetch is never used, as
    // `create` only reads files.
    log::Capture logs;
    // A missing fallback only warns; the issuer is then served by its key set alone.
    auto ok = FederatedJwtAuthProvider::create({jwks_issuer(kJwks, dir.path() / "nope")});
    ASSERT_TRUE(ok.has_value());
    // Shows that the missing fallback left no local key behind.
    EXPECT_TRUE(std::holds_alternative<JwksOnly>((*ok)->issuers().at(kJwks).verifier));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget,
                              "failed to load fallback key file, JWKS endpoint will have no fallback"));
    // A missing static key file stops construction.
    auto bad = FederatedJwtAuthProvider::create({static_issuer(kStatic, JwtAlgorithm::RS256, dir.path() / "nope")});
    ASSERT_FALSE(bad.has_value());
    // The tail after "Failed to read key file: " is the system's own wording for a missing file.
    EXPECT_EQ(bad.error().to_string(), "Configuration error: Failed to read key file: No such file or directory");
    // A blank HMAC secret would let anyone sign tokens: refused. A short one only warns.
    auto blank = FederatedJwtAuthProvider::create({static_issuer(kHmac, JwtAlgorithm::HS256, dir.write("blank", " \r\n"))});
    // The file holds three bytes, but all are white space, so the trimmed text is empty.
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().kind(), ErrorKind::Configuration);
    // Looks only for the end of the message, since it also contains the temporary path.
    EXPECT_NE(blank.error().to_string().find("is empty"), std::string::npos) << blank.error().to_string();
    EXPECT_TRUE(FederatedJwtAuthProvider::create({static_issuer(kHmac, JwtAlgorithm::HS256, dir.write("short", "short\n"))})
                    .has_value());
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "JWT HS256 secret is shorter than 32 bytes"));
}

TEST(FederatedProvider, ChainBranchOrderAndErrors) {
    auth::testing::TempDir dir;
    runtime::Runtime rt(1, 1);
    time::ManualClock clock(kNow);
    // Atomic because fetches may run on a runtime thread while the test thread reads the count.
    std::atomic<int> fetches = 0;
    auto counting = [&](const jwks::JwksSource&) -> boost::asio::awaitable<jwks::FetchResult> {
        ++fetches;
        // Every fetch is counted and then fails, so no key ever reaches the cache.
        co_return std::unexpected(jwks::JwksFetchError{jwks::JwksFetchError::Kind::Timeout, {}});
    };
    config::AuthConfig cfg;
    cfg.auth_method = config::AuthMethod::JwtFederated;
    EXPECT_EQ(rt.block_on(build_federated_provider(cfg)).error().to_string(),
              "Configuration error: Federated JWT authentication requires federated_jwt_config");

    cfg.federated_jwt_config = config::FederatedJwtConfig{{static_issuer(kStatic, JwtAlgorithm::RS256, dir.path() / "x")}, 5};
    // The prefix appears twice because the error from `create` is formatted, prefix included, into
    // a second configuration error.
    EXPECT_EQ(rt.block_on(build_federated_provider(cfg)).error().to_string(),
              "Configuration error: Failed to create federated JWT provider: Configuration error: Failed to read key "
              "file: No such file or directory");

    // A missing ACL file fails before any key is fetched.
    cfg.federated_jwt_config->issuers = {jwks_issuer(kJwks, dir.path() / "nope")};
    cfg.acl_file = dir.path() / "acl-missing";
    auto no_acl = rt.block_on(build_federated_provider(cfg, FederatedOptions{&clock, counting}));
    ASSERT_FALSE(no_acl.has_value());
    // Zero proves the order: even the first fetch comes after the ACL file has loaded.
    EXPECT_EQ(fetches, 0);

    // A failing first fetch is no failure; the refresh task tries again at once.
    cfg.acl_file = dir.write("acl", "user * topic # permission rw\n");
    log::Capture logs;
    auto built = rt.block_on(build_federated_provider(cfg, FederatedOptions{&clock, counting}));
    ASSERT_TRUE(built.has_value());
    EXPECT_NE((*built)->acl(), nullptr);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "quenlo::broker::auth_mechanisms::jwks", "JWKS initial fetch failed"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::server", "Federated JWT authentication enabled with ACL"));
    // The first fetch happens inside the build and the second in the background task, so this
    // polls for at most 200 times 5 ms, one second.
    for (int i = 0; i < 200 && fetches < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fetches, 2);
    built->reset();  // dropping the provider stops its refresh task
    // Shutdown is asynchronous, so this waits up to a second for its log line. The fetch callback
    // refers to locals of this test, so the task should have ended before they go out of scope.
    for (int i = 0; i < 200 && !logs.contains(log::Level::Info, "quenlo::broker::auth_mechanisms::jwks",
                                               "JWKS refresh task shutting down");
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::auth_mechanisms::jwks", "JWKS refresh task shutting down"));
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::jwt_federated
