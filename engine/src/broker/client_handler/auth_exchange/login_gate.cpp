#include "broker/client_handler/auth_exchange/login_gate.hpp"

#include "broker/auth/rate_limit/rate_limited_provider.hpp"

namespace quenlo::broker::client_handler::auth_exchange {

LoginGate::LoginGate(const broker::auth::AuthProvider& provider, const config::SocketAddress& peer,
                     std::optional<std::string> username)
    : ip_(config::format_ip(peer)), username_(std::move(username)) {
    // The chain puts the limiter outermost, when rate limiting is enabled.
    if (const auto* limited = dynamic_cast<const broker::auth::rate_limit::RateLimitedAuthProvider*>(&provider))
        limiter_ = limited->limiter();
}

// The exchange counts as a failure from its start, so that exchanges running
// side by side see each other; a success clears the keys. A failed
// re-authentication on a live connection, which was not admitted here, is
// recorded with record(false).
bool LoginGate::admitted() const {
    if (!limiter_) return true;
    return limiter_->reserve(ip_, username_ ? std::optional<std::string_view>(*username_) : std::nullopt);
}

void LoginGate::record(bool success) const {
    if (limiter_) limiter_->record(ip_, username_ ? std::optional<std::string_view>(*username_) : std::nullopt, success);
}

}  // namespace quenlo::broker::client_handler::auth_exchange
