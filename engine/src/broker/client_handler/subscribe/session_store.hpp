#pragma once
// Changes the connection's session record after its subscriptions changed,
// and stores it: on disk before it returns (so before the SUBACK) when the
// session outlives its connection. The record is shared with the store and
// never changed in place: the change is made on a copy, which then replaces
// it in both. A failure to store is logged (WARN, the given text with the
// error) and otherwise ignored: the subscription is in force either way, and
// an outdated file is not left to stand for the session
// (storage/durable_sessions.hpp).

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "broker/client_handler/subscribe/subscribe_handlers.hpp"
#include "broker/storage/client_session.hpp"

namespace quenlo::broker::client_handler::subscribe {

boost::asio::awaitable<void> change_session(SubscriptionContext& ctx, storage::SubscriptionChanges changes,
                                            std::string_view failure_text);

}  // namespace quenlo::broker::client_handler::subscribe
