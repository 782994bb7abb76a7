#include "client/session_state.hpp"

#include "codec/topic.hpp"

namespace quenlo::client {

SessionState::SessionState(std::string client_id, SessionLimits limits, bool clean_start)
    : client_id_(std::move(client_id)), limits_(limits), clean_start_(clean_start) {}

std::unique_lock<std::mutex> SessionState::changing() {
    std::unique_lock lock(mutex_);
    last_activity_ = std::chrono::steady_clock::now();
    return lock;
}

void SessionState::touch() { (void)changing(); }

std::chrono::steady_clock::time_point SessionState::last_activity() const {
    std::lock_guard lock(mutex_);
    return last_activity_;
}

Result<void> SessionState::add_subscription(const std::string& filter, codec::SubscriptionOptions options) {
    if (!codec::validate_topic_filter(codec::split_shared_subscription(filter).filter))
        return fail(MqttError(ErrorKind::InvalidTopicFilter, filter));
    auto lock = changing();
    subscriptions_[filter] = options;
    return {};
}

void SessionState::remove_subscription(const std::string& filter) {
    auto lock = changing();
    subscriptions_.erase(filter);
}

std::optional<codec::SubscriptionOptions> SessionState::subscription(const std::string& filter) const {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(filter);
    if (it == subscriptions_.end()) return std::nullopt;
    return it->second;
}

std::size_t SessionState::subscription_count() const {
    std::lock_guard lock(mutex_);
    return subscriptions_.size();
}

}  // namespace quenlo::client
