#pragma once
// JwtAuthProvider: one issuer, one key fixed by the configuration. A client
// sends the method "JWT" with the compact token as authentication data; the
// signature is checked with the configured key and algorithm (whatever the
// header's `alg` says), then `exp`/`nbf` with the skew, then `iss` and `aud`
// when configured; the identity is the token's `sub`, unchanged.
//
// It only authenticates: every publish and subscribe is allowed, and a plain
// CONNECT without a method is refused with 0x8C.
//
// Construction (create_jwt_provider) reads the key file once:
//   HS256  the file as UTF-8 (invalid sequences become U+FFFD) trimmed of
//          white space; an empty secret is refused, one under 32 bytes
//          warned about
//   RS256  DER RSAPublicKey bytes as they are
//   ES256  the 65-byte uncompressed P-256 point as it is
//
// Thread safety: immutable after construction; checks take no lock.

#include <memory>
#include <optional>
#include <string>

#include "broker/auth/auth_provider.hpp"
#include "broker/auth_mechanisms/jwt/verification_key.hpp"
#include "broker/config/auth_config.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::auth_mechanisms::jwt {

class JwtAuthProvider final : public auth::AuthProvider {
public:
    JwtAuthProvider(JwtVerificationKey key, std::optional<std::string> issuer, std::optional<std::string> audience,
                    std::uint64_t clock_skew_secs, const time::Clock& clock = time::system_clock());

    // The whole token check of one step; no I/O.
    auth::EnhancedAuthResult check(std::string_view method, auth::AuthData data) const;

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

private:
    JwtVerificationKey key_;
    std::optional<std::string> issuer_;
    std::optional<std::string> audience_;
    std::uint64_t clock_skew_secs_;
    const time::Clock& clock_;
};

// Configuration errors: "JWT authentication requires jwt_config",
// "Failed to read JWT key file: {reason}", and for HS256 a secret that is
// empty after trimming.
Result<std::shared_ptr<JwtAuthProvider>> create_jwt_provider(const config::AuthConfig& config);

// The HMAC secret a key file holds: lossy UTF-8, trimmed.
std::string hs256_secret_from_file(std::string_view file_bytes);

}  // namespace quenlo::broker::auth_mechanisms::jwt
