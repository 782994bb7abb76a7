#pragma once
// Test support: the messages a client's callback received, waited for with a
// deadline (callbacks run on the client's dispatch threads).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/callback/callback_manager.hpp"

namespace quenlo::client::testing {

struct Received {
    std::string topic;
    std::string payload;
    codec::QoS qos;
    bool retain;
};

class MessageInbox {
public:
    callback::MessageCallback callback() {
        return [this](codec::PublishPacket p) {
            std::lock_guard lock(mutex_);
            messages_.push_back({p.topic.str(), std::string(p.payload.view()), p.qos, p.retain});
            arrived_.notify_all();
        };
    }
    // The first `n` messages, or fewer if they did not come within `timeout`.
    std::vector<Received> wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
        return messages_;
    }
    std::vector<Received> now() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Received> messages_;
};

}  // namespace quenlo::client::testing
