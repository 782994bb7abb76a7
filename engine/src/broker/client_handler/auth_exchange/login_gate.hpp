#pragma once
// The login rate limiter applied to enhanced authentication. Plain CONNECT
// logins are limited inside the provider chain; an enhanced exchange has no
// client address there, so the connection consults the chain's limiter
// itself: a locked-out address or user name is refused before the exchange
// starts, and each exchange counts against both from its start (a reserve).
//
//   LoginGate gate(*provider, peer, connect.username);
//   if (!gate.admitted()) refuse with 0x9F;
//   ... exchange ...  if (success) gate.record(true);  // a failure has counted
//
// Without a limiter in the chain every check passes and nothing is recorded.

#include <memory>
#include <optional>
#include <string>

#include "broker/config/socket_address.hpp"

namespace quenlo::broker::auth {
class AuthProvider;
namespace rate_limit {
class RateLimiter;
}
}  // namespace quenlo::broker::auth

namespace quenlo::broker::client_handler::auth_exchange {

class LoginGate {
public:
    LoginGate(const broker::auth::AuthProvider& provider, const config::SocketAddress& peer,
              std::optional<std::string> username);

    bool admitted() const;
    void record(bool success) const;

private:
    std::shared_ptr<broker::auth::rate_limit::RateLimiter> limiter_;
    std::string ip_;
    std::optional<std::string> username_;
};

}  // namespace quenlo::broker::client_handler::auth_exchange
