/*
 * Verifies tokens from several configured issuers and turns a valid one into a user id and a set
 * of roles. `create` gives each enabled issuer a local key or leaves it to the key cache. First
 * authentication and re-authentication both run `check`, which parses the token, finds the issuer,
 * verifies the signature, tests the claims and only then hands the roles to the ACL manager that
 * the publish and subscribe hooks consult. `build_federated_provider` puts the parts together in
 * an order that matters: key files, ACL, first key fetch, refresh task.
 */
#include "broker/auth_mechanisms/jwt_federated/federated_provider.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "broker/auth/text_file.hpp"
#include "broker/auth_mechanisms/jwt/token.hpp"
#include "broker/auth_mechanisms/jwt_federated/claims.hpp"
#include "broker/auth_mechanisms/jwt_federated/log_target.hpp"
#include "broker/auth_mechanisms/key_file.hpp"
#include "broker/auth_mechanisms/step_results.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace quenlo::broker::auth_mechanisms::jwt_federated {
namespace {

constexpr std::string_view kMethod = "JWT";
// RFC 7518 asks for an HMAC key at least as long as the hash output.
constexpr std::size_t kRecommendedSecretBytes = 32;

using jwt::JwtError;
using jwt::JwtVerificationKey;

// Copies the file unchanged, line end included: 32 characters plus "\n" make a 33-byte HMAC key,
// and tokens must be signed with all 33.
std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The key-set rule: the header's alg picks the primitive, and only RS256 and
// ES256 are accepted from a key set.
bool verify_with_set_key(std::string_view alg, const jwks::JwksKey& key, const jwt::TokenParts& parts) {
    // Set on both paths that reach the call below. HS256 has to return false here: set keys are
    // public, so anyone holding one could compute a matching HMAC.
    config::JwtAlgorithm algorithm;
    if (alg == "RS256") algorithm = config::JwtAlgorithm::RS256;
    else if (alg == "ES256") algorithm = config::JwtAlgorithm::ES256;
    else return false;
    return jwt::verify_jwt_signature(JwtVerificationKey{algorithm, key.key}, parts.signing_input, parts.signature);
}

// The static rule: the header's alg must name the configured algorithm.
bool verify_with_static_key(std::string_view alg, const JwtVerificationKey& key, const jwt::TokenParts& parts) {
    // The name test runs first, so an HS256 header against an RS256 key fails before the public
    // key bytes could serve as an HMAC secret.
    return alg == jwt::algorithm_name(key.algorithm) &&
           jwt::verify_jwt_signature(key, parts.signing_input, parts.signature);
}

std::string join(const RoleSet& roles) {
    std::string out;
    for (const auto& r : roles) {
        if (!out.empty()) out += ",";
        out += r;
    }
    return out;
}

}  // namespace

Result<std::shared_ptr<FederatedJwtAuthProvider>> FederatedJwtAuthProvider::create(
    const std::vector<config::JwtIssuerConfig>& issuers, Options options) {
    // Created before the loop because key-set issuers register with it there. The clock pointer
    // must not be null, and the clock must outlive the provider, which keeps a reference.
    auto cache = std::make_unique<jwks::JwksKeyCache>(*options.clock, std::move(options.fetcher));
    std::map<std::string, IssuerEntry, std::less<>> entries;
    for (const config::JwtIssuerConfig& issuer : issuers) {
        // Skipped before its key file is opened, so a disabled issuer with a missing file cannot
        // stop startup.
        if (!issuer.enabled) continue;
        IssuerVerifier verifier = JwksOnly{};
        if (const auto* file = std::get_if<config::JwtStaticFileKeySource>(&issuer.key_source.value)) {
            auto bytes = read_key_file(file->path);
            if (!bytes) return fail(MqttError::configuration(fmt::format("Failed to read key file: {}", bytes.error())));
            if (file->algorithm == config::JwtAlgorithm::HS256) {
                // An empty or blank HMAC key lets anyone sign this issuer's tokens.
                if (auth::trim_space(auth::utf8_lossy(*bytes)).empty())
                    return fail(MqttError::configuration(
                        fmt::format("JWT HS256 secret in {} is empty", file->path.string())));
                // Counts raw bytes: "short\n" is 6 and draws the warning, while 31 characters and
                // a line end make 32 and do not.
                if (bytes->size() < kRecommendedSecretBytes)
                    QLOG_WARN(kTarget, "JWT HS256 secret is shorter than 32 bytes",
                              {{"issuer", issuer.issuer},
                               {"path", file->path.string()},
                               {"length", std::to_string(bytes->size())}});
            }
            verifier = JwtVerificationKey{file->algorithm, to_bytes(*bytes)};
        } else {
            // `std::get` throws for any other alternative, so a new kind of key source needs its
            // own branch before this one.
            const auto& source = std::get<config::JwtJwksKeySource>(issuer.key_source.value);
            // Registered under the exact issuer text, the same string `check` later uses to ask
            // for keys.
            cache->add_source(issuer.issuer, source);
            auto bytes = read_key_file(source.fallback_key_file);
            if (bytes) {
                verifier = JwtVerificationKey{config::JwtAlgorithm::RS256, to_bytes(*bytes)};
            } else {
                // Built for its text only: it is logged, not returned, and the verifier stays
                // `JwksOnly`.
                const MqttError error =
                    MqttError::configuration(fmt::format("Failed to read fallback key file: {}", bytes.error()));
                QLOG_WARN(kTarget, "failed to load fallback key file, JWKS endpoint will have no fallback",
                          {{"issuer", issuer.issuer},
                           {"path", source.fallback_key_file.string()},
                           {"error", error.to_string()}});
            }
        }
        // The config is copied whole because `check` reads its prefix, audience, skew and role
        // settings after the caller's vector may be gone.
        entries.insert_or_assign(issuer.issuer, IssuerEntry{std::move(verifier), issuer});
    }
    return std::make_shared<FederatedJwtAuthProvider>(std::move(entries), std::move(cache), *options.clock);
}

FederatedJwtAuthProvider::FederatedJwtAuthProvider(std::map<std::string, IssuerEntry, std::less<>> issuers,
                                                   std::unique_ptr<jwks::JwksKeyCache> cache,
                                                   const time::Clock& clock)
    : issuers_(std::move(issuers)), jwks_(std::move(cache)), clock_(clock) {}

// Roles are written only after every test has passed, so a refused re-authentication leaves those
// of the last accepted token in place.
auth::EnhancedAuthResult FederatedJwtAuthProvider::check(std::string_view method, auth::AuthData data) {
    if (method != kMethod) {
        QLOG_DEBUG(kTarget, "Federated JWT auth received non-JWT method", {{"method", std::string(method)}});
        return step_refused(method, codec::ReasonCode::BadAuthenticationMethod);
    }
    if (!data) {
        QLOG_WARN(kTarget, "JWT authentication failed: no token provided");
        return step_refused(method, codec::ReasonCode::NotAuthorized, "No JWT token provided");
    }

    // `issuer` points into `issuers_`, which stays valid because the map does not change after
    // construction.
    struct Verified {
        const IssuerEntry* issuer;
        jwt::JwtClaims claims;
    };
    const auto verified = [&]() -> std::expected<Verified, JwtError> {
        auto parts = jwt::split_token(*data);
        if (!parts) return std::unexpected(parts.error());
        const auto header = jwt::read_jwt_header(parts->header);
        if (!header) return std::unexpected(JwtError::invalid_format("invalid header JSON"));
        // Must precede the signature check, since `iss` picks the key. Until the signature holds,
        // the claims serve only for that lookup and for error text.
        auto claims = jwt::read_jwt_claims(parts->payload);
        if (!claims) return std::unexpected(JwtError::invalid_format("invalid payload JSON"));

        const std::string iss = claims->iss.value_or("");
        const auto found = issuers_.find(iss);
        if (found == issuers_.end()) return std::unexpected(JwtError{JwtError::Kind::UnknownIssuer, iss});
        const IssuerEntry& issuer = found->second;
        // Set for static issuers and also for key-set issuers whose fallback file loaded; the code
        // below treats the two alike.
        const auto* static_key = std::get_if<JwtVerificationKey>(&issuer.verifier);

        bool verified_signature = false;
        if (header->kid) {
            // Static issuers ask the cache too, miss, and go on to their own key. When a cached
            // key is found its verdict is final: a bad signature is not tried again with the
            // fallback.
            if (auto key = jwks_->get_key(iss, *header->kid, header->alg)) {
                verified_signature = verify_with_set_key(header->alg, *key, *parts);
            } else if (!static_key) {
                return std::unexpected(JwtError{JwtError::Kind::KeyNotFound, *header->kid});
            } else {
                verified_signature = verify_with_static_key(header->alg, *static_key, *parts);
            }
        } else if (static_key) {
            // Without a `kid` a local key is the only one tried. An ES256 token from an issuer
            // with an RS256 fallback is therefore refused here, even if the cache holds its key.
            verified_signature = verify_with_static_key(header->alg, *static_key, *parts);
        } else if (auto keys = jwks_->get_keys(iss)) {
            // The header's alg is applied to each key in turn, and a key of another type counts as
            // a mismatch. An empty set yields false.
            verified_signature = std::ranges::any_of(
                *keys, [&](const jwks::JwksKey& key) { return verify_with_set_key(header->alg, key, *parts); });
        }
        if (!verified_signature) return std::unexpected(JwtError::invalid_signature());

        // The larger value wins, so an issuer can widen the tolerance but not narrow it: 60 and 10
        // give 60, 10 and 120 give 120.
        const std::uint64_t skew = std::max(issuer.config.clock_skew_secs, clock_skew_secs_);
        if (auto t = jwt::check_time_claims(*claims, clock_.unix_secs(), skew); !t) return std::unexpected(t.error());
        // Both sides are optionals, so a token without `aud` is unequal to a configured audience
        // and is refused.
        if (issuer.config.audience && claims->aud != issuer.config.audience)
            return std::unexpected(JwtError::invalid_claim("audience mismatch"));
        return Verified{&issuer, std::move(*claims)};
    }();
    if (!verified) {
        const std::string error = verified.error().to_string();
        QLOG_WARN(kTarget, "JWT authentication failed", {{"error", error}});
        return step_refused(method, codec::ReasonCode::NotAuthorized, error);
    }

    const jwt::JwtClaims& claims = verified->claims;
    // This must also catch a missing `sub`, which is dereferenced below without another test.
    // Refusing ":" keeps ids distinct: prefix "a" with "b:c" and prefix "a:b" with "c" would both
    // give "a:b:c".
    if (auto problem = subject_problem(claims.sub)) {
        const std::string error = JwtError::invalid_claim(*problem).to_string();
        QLOG_WARN(kTarget, "JWT authentication failed: invalid user ID", {{"error", error}});
        return step_refused(method, codec::ReasonCode::NotAuthorized, error);
    }
    const config::JwtIssuerConfig& issuer = verified->issuer->config;
    const std::string prefix = issuer.issuer_prefix ? *issuer.issuer_prefix : derive_issuer_prefix(issuer.issuer);
    std::string user_id = prefix + ":" + *claims.sub;

    RoleSet roles = compute_roles(issuer, claims);
    // Built before the roles are moved away, since the log line below still needs them.
    const std::string role_list = join(roles);
    // Runs even when no role was granted, so that an empty set replaces what an earlier token
    // gave.
    if (acl_) {
        acl_->set_federated_roles(user_id, acl::FederatedRoleEntry{claims.iss.value_or(""), std::move(roles),
                                                                   issuer.session_scoped_roles, issuer.auth_mode});
    }
    QLOG_DEBUG(kTarget, "JWT authentication successful",
               {{"user_id", user_id},
                {"issuer", issuer.issuer},
                {"mode", std::string(config::kJwtAuthModeNames[static_cast<std::size_t>(issuer.auth_mode)])},
                {"roles", role_list}});
    return step_succeeded(method, std::move(user_id));
}

boost::asio::awaitable<Result<auth::AuthResult>> FederatedJwtAuthProvider::authenticate(
    const codec::ConnectPacket&, const config::SocketAddress&) {
    co_return auth::AuthResult::refused(codec::ReasonCode::BadAuthenticationMethod);
}

// Gives a definite answer at once, never nullopt. The null test must stay on the left, as it
// guards the call through `acl_`.
std::optional<bool> FederatedJwtAuthProvider::authorize_publish_now(std::string_view,
                                                                    std::optional<std::string_view> user_id,
                                                                    std::string_view topic) {
    return !acl_ || acl_->check_publish(user_id, topic);
}

boost::asio::awaitable<bool> FederatedJwtAuthProvider::authorize_subscribe(std::string_view,
                                                                           std::optional<std::string_view> user_id,
                                                                           std::string_view filter) {
    co_return !acl_ || acl_->check_subscribe(user_id, filter);
}

boost::asio::awaitable<Result<auth::EnhancedAuthResult>> FederatedJwtAuthProvider::authenticate_enhanced(
    std::string_view method, auth::AuthData data, std::string_view) {
    co_return check(method, data);
}

boost::asio::awaitable<Result<auth::EnhancedAuthResult>> FederatedJwtAuthProvider::reauthenticate(
    std::string_view method, auth::AuthData data, std::string_view, std::optional<std::string_view>) {
    co_return check(method, data);
}

boost::asio::awaitable<void> FederatedJwtAuthProvider::cleanup_session(std::string_view user_id) {
    if (!acl_) co_return;
    acl_->clear_session_roles(user_id);
    QLOG_DEBUG(kTarget, "Cleaned up session-bound federated roles", {{"user_id", std::string(user_id)}});
}

boost::asio::awaitable<Result<std::shared_ptr<FederatedJwtAuthProvider>>> build_federated_provider(
    const config::AuthConfig& config, FederatedJwtAuthProvider::Options options) {
    if (!config.federated_jwt_config)
        co_return fail(MqttError::configuration("Federated JWT authentication requires federated_jwt_config"));
    // A reference into the caller's config, which must stay alive until this coroutine has
    // finished.
    const config::FederatedJwtConfig& federated = *config.federated_jwt_config;

    // Key files are read on the blocking pool to keep the event loop free. Capturing by reference
    // works because this frame is suspended until the call returns.
    auto provider = co_await runtime::run_blocking(
        [&] { return FederatedJwtAuthProvider::create(federated.issuers, std::move(options)); });
    if (!provider) {
        co_return fail(MqttError::configuration(
            fmt::format("Failed to create federated JWT provider: {}", provider.error().to_string())));
    }
    (*provider)->set_clock_skew(federated.clock_skew_secs);
    // Loaded before any key fetch, so a bad ACL file fails without network traffic, and attached
    // before the provider is handed out.
    if (config.acl_file) {
        auto acl = co_await runtime::run_blocking([&] { return acl::load_acl_file(*config.acl_file); });
        if (!acl) co_return fail(acl.error());
        (*provider)->with_acl_manager(std::move(*acl));
    }
    // No result is examined: an unreachable key server does not stop startup, and the refresh task
    // tries again.
    co_await (*provider)->jwks().initial_fetch();
    co_await (*provider)->jwks().start_refresh_task();
    // Counts every configured issuer, disabled ones included.
    QLOG_INFO("quenlo::broker::server",
              config.acl_file ? "Federated JWT authentication enabled with ACL" : "Federated JWT authentication enabled",
              {{"issuers", std::to_string(federated.issuers.size())}});
    co_return std::move(*provider);
}

}  // namespace quenlo::broker::auth_mechanisms::jwt_federated
