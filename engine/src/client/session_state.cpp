#include "client/session_state.hpp"

#include "client/client_errors.hpp"
#include "codec/topic.hpp"

namespace quenlo::client {

void FlowControl::set_limit(std::uint16_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit == 0 ? 65535 : limit;
}

std::uint16_t FlowControl::limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

Result<void> FlowControl::register_inbound(std::uint16_t id) {
    std::lock_guard lock(mutex_);
    if (in_flight_.contains(id)) return {};
    if (in_flight_.size() >= limit_) return fail(receive_maximum_exceeded());
    in_flight_.insert(id);
    return {};
}

void FlowControl::release_inbound(std::uint16_t id) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(id);
}

std::size_t FlowControl::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_.size();
}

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

bool SessionState::begin_incoming_qos2(std::uint16_t id) {
    auto lock = changing();
    return incoming_qos2_.insert(id).second;
}

bool SessionState::end_incoming_qos2(std::uint16_t id) {
    auto lock = changing();
    return incoming_qos2_.erase(id) > 0;
}

bool SessionState::has_incoming_qos2(std::uint16_t id) const {
    std::lock_guard lock(mutex_);
    return incoming_qos2_.contains(id);
}

}  // namespace quenlo::client
