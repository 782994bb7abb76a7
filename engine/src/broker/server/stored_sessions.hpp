#pragma once
// Start-up, before the listeners accept: the subscriptions of every stored,
// unexpired session enter the router, each authorised again for its session's
// user, so that what is published for a client that is away is queued for it
// as if the broker had never stopped. A session whose subscriptions the router
// refuses is reported (WARN) and left for its client's return; only a storage
// that cannot be listed fails the start. Each session's end is scheduled: its
// expiry interval counts from the start, as for a client that left just then.

#include <boost/asio/awaitable.hpp>

#include "error/mqtt_error.hpp"

namespace quenlo::broker::auth {
class AuthProvider;
}
namespace quenlo::broker::router {
class MessageRouter;
class SessionExpiry;
}
namespace quenlo::broker::storage {
class BrokerStorage;
}

namespace quenlo::broker::server {

boost::asio::awaitable<Result<void>> subscribe_stored_sessions(storage::BrokerStorage& storage,
                                                               router::MessageRouter& router,
                                                               auth::AuthProvider& auth,
                                                               router::SessionExpiry& expiry);

}  // namespace quenlo::broker::server
