#include "broker/bridge/pending_queue.hpp"

namespace quenlo::broker::bridge {

bool PendingQueue::push(codec::PublishPacket message) {
    std::lock_guard lock(mutex_);
    bool dropped = false;
    if (messages_.size() >= capacity_ && !messages_.empty()) {
        messages_.pop_front();
        dropped = true;
    }
    messages_.push_back(std::move(message));
    return dropped;
}

std::deque<codec::PublishPacket> PendingQueue::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
}

std::size_t PendingQueue::size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

}  // namespace quenlo::broker::bridge
