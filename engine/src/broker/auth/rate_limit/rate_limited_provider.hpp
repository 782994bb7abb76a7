#pragma once
// Any provider behind the login rate limiter. Only plain CONNECT
// authentication is limited: a refused key gets 0x9F without the inner
// provider being asked; an attempt that goes ahead is counted as a failure of
// the client's address and user name before the inner provider is asked, and
// a success clears both. Enhanced authentication and authorisation pass
// straight through.

#include <memory>

#include "broker/auth/auth_provider.hpp"
#include "broker/auth/rate_limit/rate_limiter.hpp"

namespace quenlo::broker::auth::rate_limit {

class RateLimitedAuthProvider final : public AuthProvider {
public:
    RateLimitedAuthProvider(std::shared_ptr<AuthProvider> inner, std::shared_ptr<RateLimiter> limiter);

    const std::shared_ptr<AuthProvider>& inner() const { return inner_; }
    const std::shared_ptr<RateLimiter>& limiter() const { return limiter_; }

    boost::asio::awaitable<Result<AuthResult>> authenticate(const codec::ConnectPacket& connect,
                                                            const config::SocketAddress& peer) override;
    boost::asio::awaitable<bool> authorize_publish(std::string_view client_id, std::optional<std::string_view> user_id,
                                                   std::string_view topic) override;
    std::optional<bool> authorize_publish_now(std::string_view client_id, std::optional<std::string_view> user_id,
                                              std::string_view topic) override;
    boost::asio::awaitable<bool> authorize_subscribe(std::string_view client_id,
                                                     std::optional<std::string_view> user_id,
                                                     std::string_view filter) override;
    bool supports_enhanced_auth() const override;
    boost::asio::awaitable<Result<EnhancedAuthResult>> authenticate_enhanced(std::string_view method, AuthData data,
                                                                             std::string_view client_id) override;
    boost::asio::awaitable<Result<EnhancedAuthResult>> reauthenticate(std::string_view method, AuthData data,
                                                                      std::string_view client_id,
                                                                      std::optional<std::string_view> user_id) override;
    boost::asio::awaitable<void> cleanup_session(std::string_view user_id) override;

private:
    std::shared_ptr<AuthProvider> inner_;
    std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace quenlo::broker::auth::rate_limit
