#pragma once
// Builds the broker's one provider from the authentication settings: the one
// place that knows every kind of provider (auth, acl, auth_mechanisms), above
// them all.
//
//   auth_method      password_file  acl_file  allow_anonymous  provider
//   None|Password    set            set       any              password + ACL
//   None|Password    set            -         any              password file
//   None|Password    -              set       any              ACL, empty user map
//   None|Password    -              -         true             allow-all
//   None|Password    -              -         false            configuration error
//   ScramSha256      -              -         -                challenge-response (scram_file)
//   Jwt              -              -         -                single-issuer token (jwt_config)
//   JwtFederated     -              optional  -                federated token (federated_jwt_config),
//                                                              its key sets fetched once before returning
// The result is wrapped in the login rate limiter when rate_limit.enabled.
// The files are read on the blocking pool; the INFO line naming the choice is
// logged (target quenlo::broker::server) once they are loaded. The first error
// ends the build and nothing built so far is kept.
//
// Called at broker construction and on every configuration reload; the caller
// keeps its previous provider when this fails.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "broker/auth/auth_provider.hpp"
#include "broker/config/auth_config.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::auth_setup {

// Await in the expression that makes the call: `config` is borrowed.
boost::asio::awaitable<Result<std::shared_ptr<auth::AuthProvider>>> create_auth_provider(
    const config::AuthConfig& config);

}  // namespace quenlo::broker::auth_setup
