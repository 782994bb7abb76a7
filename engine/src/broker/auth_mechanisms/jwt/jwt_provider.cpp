/*
 * Checks a JWT in one step and turns the outcome into an enhanced authentication result; first
 * authentication and reauthentication both go through check(). A token is split, then its header,
 * signature, claims, times, issuer and audience are checked in that order, and the first failure
 * supplies both the logged error and the client's reason. create_jwt_provider comes earlier: it
 * loads the key file and hands the provider key material and expected claim values that stay fixed
 * from then on.
 */
#include "broker/auth_mechanisms/jwt/jwt_provider.hpp"

#include <fmt/format.h>

#include "broker/auth/text_file.hpp"
#include "broker/auth_mechanisms/jwt/log_target.hpp"
#include "broker/auth_mechanisms/jwt/token.hpp"
#include "broker/auth_mechanisms/key_file.hpp"
#include "broker/auth_mechanisms/step_results.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth_mechanisms::jwt {
namespace {

constexpr std::string_view kServerTarget = "quenlo::broker::server";
constexpr std::string_view kMethod = "JWT";
// RFC 7518 asks for an HMAC key at least as long as the hash output.
constexpr std::size_t kRecommendedSecretBytes = 32;

}  // namespace

// The clock is kept by reference, so a caller that passes its own must keep it alive as long as
// the provider.
JwtAuthProvider::JwtAuthProvider(JwtVerificationKey key, std::optional<std::string> issuer,
                                 std::optional<std::string> audience, std::uint64_t clock_skew_secs,
                                 const time::Clock& clock)
    : key_(std::move(key)),
      issuer_(std::move(issuer)),
      audience_(std::move(audience)),
      clock_skew_secs_(clock_skew_secs),
      clock_(clock) {}

auth::EnhancedAuthResult JwtAuthProvider::check(std::string_view method, auth::AuthData data) const {
    // The comparison is exact, so "jwt" in lower case is refused here, before the data is looked
    // at.
    if (method != kMethod) {
        QLOG_DEBUG(kTarget, "JWT auth provider received non-JWT method", {{"method", std::string(method)}});
        return step_refused(method, codec::ReasonCode::BadAuthenticationMethod);
    }
    if (!data) {
        QLOG_WARN(kTarget, "JWT authentication failed: no token provided");
        return step_refused(method, codec::ReasonCode::NotAuthorized, "No JWT token provided");
    }

    // The lambda lets each stage leave early with its own JwtError, so logging and refusal are
    // written once below.
    const auto verified = [&]() -> std::expected<JwtClaims, JwtError> {
        auto parts = split_token(*data);
        if (!parts) return std::unexpected(parts.error());
        // The header has to parse and name an alg, but its content is then dropped: the algorithm
        // used below comes from key_.
        if (!read_jwt_header(parts->header)) return std::unexpected(JwtError::invalid_format("invalid header JSON"));
        // The signature covers the encoded first two segments, so it can be checked before the
        // payload is parsed. Moving it below the claims would let an unsigned payload reach the
        // JSON reader and draw claim-specific errors.
        if (!verify_jwt_signature(key_, parts->signing_input, parts->signature))
            return std::unexpected(JwtError::invalid_signature());
        auto claims = read_jwt_claims(parts->payload);
        if (!claims) return std::unexpected(JwtError::invalid_format("invalid payload JSON"));
        if (auto t = check_time_claims(*claims, clock_.unix_secs(), clock_skew_secs_); !t)
            return std::unexpected(t.error());
        // A token without iss fails as well when an issuer is configured, because an empty
        // optional never equals a filled one. The audience line works the same way.
        if (issuer_ && claims->iss != issuer_) return std::unexpected(JwtError::invalid_claim("issuer mismatch"));
        if (audience_ && claims->aud != audience_) return std::unexpected(JwtError::invalid_claim("audience mismatch"));
        return std::move(*claims);
    }();
    if (!verified) {
        const std::string error = verified.error().to_string();
        QLOG_WARN(kTarget, "JWT authentication failed", {{"error", error}});
        return step_refused(method, codec::ReasonCode::NotAuthorized, error);
    }
    // Tests for presence, not content: a missing or null sub is refused, while an empty string
    // goes through as the user id.
    if (!verified->sub) {
        QLOG_WARN(kTarget, "JWT authentication failed: missing sub claim");
        return step_refused(method, codec::ReasonCode::NotAuthorized, "missing sub claim");
    }
    QLOG_DEBUG(kTarget, "JWT authentication successful", {{"user_id", *verified->sub}});
    return step_succeeded(method, *verified->sub);
}

boost::asio::awaitable<Result<auth::AuthResult>> JwtAuthProvider::authenticate(const codec::ConnectPacket&,
                                                                                const config::SocketAddress&) {
    co_return auth::AuthResult::refused(codec::ReasonCode::BadAuthenticationMethod);
}

std::optional<bool> JwtAuthProvider::authorize_publish_now(std::string_view, std::optional<std::string_view>,
                                                           std::string_view) {
    return true;
}

boost::asio::awaitable<bool> JwtAuthProvider::authorize_subscribe(std::string_view, std::optional<std::string_view>,
                                                                  std::string_view) {
    co_return true;
}

boost::asio::awaitable<Result<auth::EnhancedAuthResult>> JwtAuthProvider::authenticate_enhanced(
    std::string_view method, auth::AuthData data, std::string_view) {
    co_return check(method, data);
}

boost::asio::awaitable<Result<auth::EnhancedAuthResult>> JwtAuthProvider::reauthenticate(
    std::string_view method, auth::AuthData data, std::string_view, std::optional<std::string_view>) {
    co_return check(method, data);
}

std::string hs256_secret_from_file(std::string_view file_bytes) {
    // Each replacement character takes three bytes, so the length measured in create_jwt_provider
    // is that of the converted text and can exceed the file's.
    return std::string(auth::trim_space(auth::utf8_lossy(file_bytes)));
}

Result<std::shared_ptr<JwtAuthProvider>> create_jwt_provider(const config::AuthConfig& config) {
    if (!config.jwt_config) return fail(MqttError::configuration("JWT authentication requires jwt_config"));
    const config::JwtConfig& jwt = *config.jwt_config;
    auto file = read_key_file(jwt.secret_or_key_file);
    if (!file) return fail(MqttError::configuration(fmt::format("Failed to read JWT key file: {}", file.error())));

    // The algorithm is bound to the key here, once, and check() passes the pair on together.
    JwtVerificationKey key{jwt.algorithm, {}};
    if (jwt.algorithm == config::JwtAlgorithm::HS256) {
        const std::string secret = hs256_secret_from_file(*file);
        // An empty HMAC key lets anyone sign tokens; refuse it rather than run open.
        if (secret.empty())
            return fail(MqttError::configuration(
                fmt::format("JWT HS256 secret in {} is empty", jwt.secret_or_key_file.string())));
        // A short secret is still used. The log line names the path and the length but leaves the
        // secret out.
        if (secret.size() < kRecommendedSecretBytes)
            QLOG_WARN(kServerTarget, "JWT HS256 secret is shorter than 32 bytes",
                      {{"path", jwt.secret_or_key_file.string()}, {"length", std::to_string(secret.size())}});
        key.key.assign(secret.begin(), secret.end());
    } else {
        // These keys are binary, so trimming or UTF-8 replacement as done for HS256 could change
        // their bytes.
        key.key.assign(file->begin(), file->end());
    }
    QLOG_INFO(kServerTarget, "JWT authentication enabled", {{"algorithm", std::string(algorithm_name(jwt.algorithm))}});
    return std::make_shared<JwtAuthProvider>(std::move(key), jwt.issuer, jwt.audience, jwt.clock_skew_secs);
}

}  // namespace quenlo::broker::auth_mechanisms::jwt
