#pragma once
// What the router's stale-session clean-up asks of storage for one client
// that has subscriptions but is not connected: does its stored session still
// keep them?
//
//   Live      a stored session that has not expired: keep the subscriptions
//   Stale     no stored session, or an expired one (now removed): drop them
//             and the client's queued messages
//   Unknown   the session could not be read (WARN): keep the client and ask
//             again at the next clean-up, so a damaged or briefly unreadable
//             file never costs a client its subscriptions and queue
//
// The caller re-checks that the client is still not registered before it
// removes anything: a client that connects again between this check and the
// removal keeps its subscriptions.

#include <string>

#include "broker/storage/broker_storage.hpp"

namespace quenlo::broker::storage {

enum class SessionLiveness { Live, Stale, Unknown };

boost::asio::awaitable<SessionLiveness> stored_session_liveness(BrokerStorage& storage, std::string client_id);

}  // namespace quenlo::broker::storage
