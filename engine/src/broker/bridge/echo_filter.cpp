/*
 * Keeps a queue of forwarding times per message digest: expect() adds one, consume() takes the
 * oldest that is still valid. All state is guarded by one mutex, and digests are computed before
 * it is taken.
 */
#include "broker/bridge/echo_filter.hpp"

namespace quenlo::broker::bridge {

EchoFilter::EchoFilter(config::Duration ttl, std::uint64_t max_size, const time::Clock& clock)
    : ttl_(ttl.to_chrono()), max_size_(max_size), clock_(clock) {}

void EchoFilter::expect(std::string_view topic, std::string_view payload) {
    const Fingerprint key = topic_and_payload_digest(topic, payload);
    std::lock_guard lock(mutex_);
    // Read under the lock, so times enter each queue in order and expiry can stop at the first one
    // still valid.
    const time::MonoTime now = clock_.mono();
    if (count_ >= max_size_) {
        if (!last_cleanup_ || now - *last_cleanup_ >= kCleanupSpacing) drop_expired(now);
        if (count_ >= max_size_) return;
    }
    expected_[key].push_back(now);
    // Counts expectations, not distinct messages: the same message forwarded twice adds 2.
    ++count_;
}

bool EchoFilter::consume(std::string_view topic, std::string_view payload) {
    const Fingerprint key = topic_and_payload_digest(topic, payload);
    std::lock_guard lock(mutex_);
    auto it = expected_.find(key);
    if (it == expected_.end()) return false;
    const time::MonoTime now = clock_.mono();
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= ttl_) {
        times.pop_front();
        --count_;
    }
    const bool echo = !times.empty();
    if (echo) {
        times.pop_front();
        --count_;
    }
    // Empty queues are erased, or digests of past messages would pile up outside the count.
    if (times.empty()) expected_.erase(it);
    return echo;
}

std::size_t EchoFilter::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void EchoFilter::drop_expired(time::MonoTime now) {
    // Set even when nothing expires, so a full filter is not scanned at every message.
    last_cleanup_ = now;
    for (auto it = expected_.begin(); it != expected_.end();) {
        auto& times = it->second;
        while (!times.empty() && now - times.front() >= ttl_) {
            times.pop_front();
            --count_;
        }
        it = times.empty() ? expected_.erase(it) : std::next(it);
    }
}

}  // namespace quenlo::broker::bridge
