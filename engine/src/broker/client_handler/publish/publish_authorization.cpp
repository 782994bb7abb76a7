#include "broker/client_handler/publish/publish_authorization.hpp"

#include "broker/auth/auth_provider.hpp"

namespace quenlo::broker::client_handler::publish {

namespace {

boost::asio::awaitable<bool> refused() { co_return false; }

}  // namespace

bool broker_topic(std::string_view topic) { return topic.starts_with("$SYS/"); }

// Not a coroutine: the provider's, awaited by the caller at once, is the only
// frame on the path of every message.
boost::asio::awaitable<bool> authorize_client_publish(auth::AuthProvider& provider, std::string_view client_id,
                                                      std::optional<std::string_view> user_id,
                                                      std::string_view topic) {
    if (broker_topic(topic)) return refused();
    return provider.authorize_publish(client_id, user_id, topic);
}

std::optional<bool> authorize_client_publish_now(auth::AuthProvider& provider, std::string_view client_id,
                                                 std::optional<std::string_view> user_id, std::string_view topic) {
    if (broker_topic(topic)) return false;
    return provider.authorize_publish_now(client_id, user_id, topic);
}

}  // namespace quenlo::broker::client_handler::publish
