#pragma once
// Stores a copy of the connection's session after its subscriptions changed.
// A failure is logged (WARN, the given text with the error) and otherwise
// ignored: the subscription is in force either way.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "broker/client_handler/subscribe/subscribe_handlers.hpp"

namespace quenlo::broker::client_handler::subscribe {

boost::asio::awaitable<void> store_session_copy(SubscriptionContext& ctx, std::string_view failure_text);

}  // namespace quenlo::broker::client_handler::subscribe
