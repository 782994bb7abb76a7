#pragma once
// Whether a client may publish to a topic: its PUBLISH packets and its will
// are judged alike. Topics under "$SYS/" are the broker's own (its statistics
// publish there) and no client writes them, whatever the provider allows;
// every other topic is the provider's decision.
//
//   co_await authorize_client_publish(provider, "c1", "alice", "$SYS/broker/version") == false
//   co_await authorize_client_publish(provider, "c1", "alice", "a/b") == provider.authorize_publish(...)
//   authorize_client_publish_now(...)      // the same without waiting, or nullopt: await the above

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quenlo::broker::auth {
class AuthProvider;
}

namespace quenlo::broker::client_handler::publish {

// A topic only the broker itself publishes to.
bool broker_topic(std::string_view topic);

// The arguments are borrowed: await the call in the expression that makes it.
boost::asio::awaitable<bool> authorize_client_publish(auth::AuthProvider& provider, std::string_view client_id,
                                                      std::optional<std::string_view> user_id,
                                                      std::string_view topic);
std::optional<bool> authorize_client_publish_now(auth::AuthProvider& provider, std::string_view client_id,
                                                 std::optional<std::string_view> user_id, std::string_view topic);

}  // namespace quenlo::broker::client_handler::publish
