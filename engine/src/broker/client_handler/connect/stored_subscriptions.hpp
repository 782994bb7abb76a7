#pragma once
// A stored session's subscriptions put back into the router, each one
// authorised again for the session's user: when a client resumes its session,
// and at start-up for every stored session, so that what is published for a
// client that is away is queued for it as if the broker had never stopped.
//
//   auto dropped = co_await resubscribe_stored(router, auth, session, version);
//
// A subscription the provider no longer allows stays out of the router, with
// the WARN "Dropping subscription on session restore: no longer authorized",
// and comes back among the dropped filters for the caller to take out of the
// record. A router error ends the call with it; subscriptions made before it
// stay.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "broker/storage/client_session.hpp"
#include "codec/qos.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::auth {
class AuthProvider;
}
namespace quenlo::broker::router {
class MessageRouter;
}

namespace quenlo::broker::client_handler::connect {

// `version`: the protocol of the connection that resumes the session; none at
// start-up, where each subscription keeps the protocol it was made with.
boost::asio::awaitable<Result<std::vector<std::string>>> resubscribe_stored(
    router::MessageRouter& router, auth::AuthProvider& auth, const storage::ClientSession& session,
    std::optional<codec::ProtocolVersion> version);

}  // namespace quenlo::broker::client_handler::connect
