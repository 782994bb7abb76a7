/*
 * Puts a rate limiter in front of another authentication provider. authenticate reserves an
 * attempt for the peer's IP and user name, asks the inner provider and then settles the
 * reservation according to the outcome. The other methods hand their arguments straight to the
 * inner provider and leave the limiter alone.
 */
#include "broker/auth/rate_limit/rate_limited_provider.hpp"

namespace quenlo::broker::auth::rate_limit {

// Shares ownership of both objects. Neither pointer is checked before use, so both must be
// non-null.
RateLimitedAuthProvider::RateLimitedAuthProvider(std::shared_ptr<AuthProvider> inner,
                                                 std::shared_ptr<RateLimiter> limiter)
    : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

boost::asio::awaitable<Result<AuthResult>> RateLimitedAuthProvider::authenticate(const codec::ConnectPacket& connect,
                                                                                 const config::SocketAddress& peer) {
    // The same ip and user must go to reserve, release and record. The string lives in the
    // coroutine frame and so survives the suspension below.
    const std::string ip = config::format_ip(peer);
    std::optional<std::string_view> user;
    // A view into the connect packet, which therefore has to stay alive until this coroutine
    // finishes. Without a user name the limiter is given nullopt.
    if (connect.username) user = *connect.username;
    // Counted before the verification, which takes a while: attempts running
    // side by side see each other's counts.
    if (!limiter_->reserve(ip, user)) co_return AuthResult::refused(codec::ReasonCode::ConnectionRateExceeded);
    Result<AuthResult> result = co_await inner_->authenticate(connect, peer);
    // Three outcomes are told apart. An error means no verdict on the credentials, so the
    // reservation is released; a successful login is recorded as such. For a refused login neither
    // call is made and the reservation stands.
    if (!result) {
        limiter_->release(ip, user);
    } else if (result->authenticated) {
        limiter_->record(ip, user, true);
    }
    co_return result;
}

// The inner provider's own coroutine, awaited by the caller at once: no
// frame of this wrapper on the path of every message.
boost::asio::awaitable<bool> RateLimitedAuthProvider::authorize_publish(std::string_view client_id,
                                                                        std::optional<std::string_view> user_id,
                                                                        std::string_view topic) {
    return inner_->authorize_publish(client_id, user_id, topic);
}

std::optional<bool> RateLimitedAuthProvider::authorize_publish_now(std::string_view client_id,
                                                                   std::optional<std::string_view> user_id,
                                                                   std::string_view topic) {
    return inner_->authorize_publish_now(client_id, user_id, topic);
}

// Unlike authorize_publish, this has a coroutine frame of its own. The string views are not copied
// into it, so their text must stay valid until the awaited call ends.
boost::asio::awaitable<bool> RateLimitedAuthProvider::authorize_subscribe(std::string_view client_id,
                                                                          std::optional<std::string_view> user_id,
                                                                          std::string_view filter) {
    co_return co_await inner_->authorize_subscribe(client_id, user_id, filter);
}

bool RateLimitedAuthProvider::supports_enhanced_auth() const { return inner_->supports_enhanced_auth(); }

boost::asio::awaitable<Result<EnhancedAuthResult>> RateLimitedAuthProvider::authenticate_enhanced(
    std::string_view method, AuthData data, std::string_view client_id) {
    co_return co_await inner_->authenticate_enhanced(method, data, client_id);
}

boost::asio::awaitable<Result<EnhancedAuthResult>> RateLimitedAuthProvider::reauthenticate(
    std::string_view method, AuthData data, std::string_view client_id, std::optional<std::string_view> user_id) {
    co_return co_await inner_->reauthenticate(method, data, client_id, user_id);
}

boost::asio::awaitable<void> RateLimitedAuthProvider::cleanup_session(std::string_view user_id) {
    co_await inner_->cleanup_session(user_id);
}

}  // namespace quenlo::broker::auth::rate_limit
