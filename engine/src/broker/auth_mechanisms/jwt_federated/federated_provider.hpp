#pragma once
// FederatedJwtAuthProvider: tokens from several trusted issuers at once. The
// token's `iss` picks the issuer (exact text; disabled issuers are unknown);
// the issuer's key source verifies the signature:
//
//   static key file      header `alg` must equal the configured algorithm
//   key set over HTTPS   a `kid` selects the cached key with that kid and alg;
//                        without `kid` every cached key is tried; RS256/ES256
//                        only. With a readable fallback key file, a miss
//                        falls back to that key as RS256.
//
// Then `exp`/`nbf` with the larger of the issuer's and the provider's skew,
// the issuer's audience, and the subject (non-empty, at most 256 bytes, no
// ":" and no control characters). The user id is prefix ":" sub; the roles
// the issuer grants (claims.hpp) go to the ACL manager when one is attached,
// which then decides every publish and subscribe; without one everything is
// allowed. Session-scoped roles are withdrawn by cleanup_session.
//
//   auto p = FederatedJwtAuthProvider::create(issuers);   // reads static key files
//   p->set_clock_skew(60); p->with_acl_manager(acl);
//   co_await p->jwks().initial_fetch(); co_await p->jwks().start_refresh_task();
//
// Thread safety: the issuer map is immutable after construction; key lookups
// take the key cache's lock briefly; role updates go through the ACL
// manager's own lock.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "broker/acl/acl_manager.hpp"
#include "broker/auth/auth_provider.hpp"
#include "broker/auth_mechanisms/jwks/key_cache.hpp"
#include "broker/auth_mechanisms/jwt/verification_key.hpp"
#include "broker/config/auth_config.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::auth_mechanisms::jwt_federated {

struct JwksOnly {
    bool operator==(const JwksOnly&) const = default;
};
using IssuerVerifier = std::variant<jwt::JwtVerificationKey, JwksOnly>;

struct IssuerEntry {
    IssuerVerifier verifier;
    config::JwtIssuerConfig config;
};

// What tests replace: the clock and the key-set fetch.
struct FederatedOptions {
    const time::Clock* clock = &time::system_clock();
    jwks::JwksKeyCache::Fetcher fetcher;  // empty: the HTTPS fetch
};

class FederatedJwtAuthProvider final : public auth::AuthProvider {
public:
    using Options = FederatedOptions;

    // Builds the issuer map from the enabled issuers, in order (a later one
    // with the same `issuer` replaces an earlier one). An unreadable static
    // key file is the configuration error "Failed to read key file: {reason}",
    // a blank HS256 secret the configuration error "JWT HS256 secret in {path}
    // is empty" (one under 32 bytes is warned about); an unreadable fallback
    // key file only a warning.
    static Result<std::shared_ptr<FederatedJwtAuthProvider>> create(const std::vector<config::JwtIssuerConfig>& issuers,
                                                                    Options options = {});

    FederatedJwtAuthProvider(std::map<std::string, IssuerEntry, std::less<>> issuers,
                             std::unique_ptr<jwks::JwksKeyCache> cache, const time::Clock& clock);

    void set_clock_skew(std::uint64_t secs) { clock_skew_secs_ = secs; }
    // Attaches (or replaces) the ACL manager; call before the provider is shared.
    void with_acl_manager(std::shared_ptr<acl::AclManager> acl) { acl_ = std::move(acl); }
    const std::shared_ptr<acl::AclManager>& acl() const { return acl_; }
    jwks::JwksKeyCache& jwks() { return *jwks_; }
    const std::map<std::string, IssuerEntry, std::less<>>& issuers() const { return issuers_; }

    // The whole token check of one step, role update included; no I/O.
    auth::EnhancedAuthResult check(std::string_view method, auth::AuthData data);

    boost::asio::awaitable<Result<auth::AuthResult>> authenticate(const codec::ConnectPacket& connect,
                                                                  const config::SocketAddress& peer) override;
    std::optional<bool> authorize_publish_now(std::string_view client_id, std::optional<std::string_view> user_id,
                                              std::string_view topic) override;
    boost::asio::awaitable<bool> authorize_subscribe(std::string_view client_id,
                                                     std::optional<std::string_view> user_id,
                                                     std::string_view filter) override;
    bool supports_enhanced_auth() const override { return true; }
    boost::asio::awaitable<Result<auth::EnhancedAuthResult>> authenticate_enhanced(std::string_view method,
                                                                                   auth::AuthData data,
                                                                                   std::string_view client_id) override;
    boost::asio::awaitable<Result<auth::EnhancedAuthResult>> reauthenticate(
        std::string_view method, auth::AuthData data, std::string_view client_id,
        std::optional<std::string_view> user_id) override;
    boost::asio::awaitable<void> cleanup_session(std::string_view user_id) override;

private:
    std::map<std::string, IssuerEntry, std::less<>> issuers_;
    std::unique_ptr<jwks::JwksKeyCache> jwks_;
    std::shared_ptr<acl::AclManager> acl_;
    std::uint64_t clock_skew_secs_ = 60;
    const time::Clock& clock_;
};

// The chain's federated branch: the provider from `federated_jwt_config`,
// its skew, the ACL file when set, the first fetch of every key set and the
// refresh task. Errors: "Federated JWT authentication requires
// federated_jwt_config", "Failed to create federated JWT provider: {}", and
// the ACL file's own error.
boost::asio::awaitable<Result<std::shared_ptr<FederatedJwtAuthProvider>>> build_federated_provider(
    const config::AuthConfig& config, FederatedJwtAuthProvider::Options options = {});

}  // namespace quenlo::broker::auth_mechanisms::jwt_federated
