#pragma once
// Changes the connection's session record after its subscriptions changed,
// and stores it. The record is shared with the store and never changed in
// place: the change is made on a copy, which then replaces it in both. A
// failure to store is logged (WARN, the given text with the error) and
// otherwise ignored: the subscription is in force either way.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string_view>

#include "broker/client_handler/subscribe/subscribe_handlers.hpp"

namespace quenlo::broker::client_handler::subscribe {

boost::asio::awaitable<void> change_session(SubscriptionContext& ctx,
                                            std::function<void(storage::ClientSession&)> change,
                                            std::string_view failure_text);

}  // namespace quenlo::broker::client_handler::subscribe
