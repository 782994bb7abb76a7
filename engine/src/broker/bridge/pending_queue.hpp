#pragma once
// The messages a bridge was offered while it had no connection, oldest first,
// kept as offered (local topic): the mapping applies when they are forwarded
// after the next connection. At most `capacity` (1000); a full queue drops its
// oldest message to keep the newest.
//
// Thread safety: every member may be called from any thread; one mutex, never
// held across a wait.

#include <cstddef>
#include <deque>
#include <mutex>

#include "codec/packet.hpp"

namespace quenlo::broker::bridge {

inline constexpr std::size_t kPendingQueueCapacity = 1000;

class PendingQueue {
public:
    explicit PendingQueue(std::size_t capacity = kPendingQueueCapacity) : capacity_(capacity) {}

    // True when the oldest message was dropped to make room.
    bool push(codec::PublishPacket message);
    // Everything queued, oldest first; the queue is left empty.
    std::deque<codec::PublishPacket> take_all();
    std::size_t size() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<codec::PublishPacket> messages_;
};

}  // namespace quenlo::broker::bridge
