#pragma once
// The broker's two watches: the configuration and the authentication provider
// that a connection accepted now is given. Construction fills them, the accept
// loops read them for every new connection, and a configuration reload
// replaces them; a connection keeps what it was given.

#include "runtime/watch.hpp"

#include <memory>

namespace quenlo::broker::config {
struct BrokerConfig;
}
namespace quenlo::broker::auth {
class AuthProvider;
}

namespace quenlo::broker::server {

using ConfigWatch = runtime::Watch<std::shared_ptr<const config::BrokerConfig>>;
using AuthWatch = runtime::Watch<std::shared_ptr<auth::AuthProvider>>;

}  // namespace quenlo::broker::server
