/*
 * Moves messages from publishers to one sender through a deque kept in step with a byte count, and
 * answers each push with whether its publisher goes on, waits or caused a drop. push decides under
 * the mutex, then wakes the sender and logs once it is released. pop and take free room; when they
 * leave the queue at half its bounds or less, they clear the stalled and lagging marks and release
 * those in wait_drained.
 */
#include "broker/bridge/pending_queue.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "broker/bridge/log_target.hpp"
#include "codec/compact.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {

std::size_t message_bytes(const codec::PublishPacket& message) {
    return message.topic.size() + message.payload.size();
}

// Needs mutex_ held and a queue that is not empty, since front() on an empty deque is undefined.
void PendingQueue::drop_oldest_locked() {
    bytes_ -= message_bytes(messages_.front());
    messages_.pop_front();
    ++dropped_;
}

PendingQueue::Pushed PendingQueue::push(codec::PublishPacket message, bool connected) {
    // The queue may keep it for as long as the remote is away: it must not
    // keep the publisher's whole read block alive meanwhile.
    if (codec::pins_block(message)) message = codec::compacted(message);
    const std::size_t bytes = message_bytes(message);
    Pushed pushed = Pushed::Queued;
    bool episode_began = false;
    std::optional<std::uint64_t> episode_ended;
    std::shared_ptr<runtime::Notify> wake;
    {
        std::lock_guard lock(mutex_);
        bool take = true;
        const std::uint64_t dropped_before = dropped_;
        // An empty queue has room for any size, so a message over the byte bound passes here, and
        // the drop loop below ends at the latest when nothing is left.
        if (!room_locked(bytes, 1)) {
            const bool holding = connected && !stalled_;
            const bool at_most_once = message.qos == codec::QoS::AtMostOnce;
            // With capacity 4 and QoS 1, messages 5 to 8 are Held; the 9th finds 8 queued, drops
            // the oldest and goes in.
            if (holding && (!at_most_once || !lagging_) && room_locked(bytes, 2)) {
                pushed = Pushed::Held;
            } else if (holding && at_most_once) {
                // Past twice the bound while the sender moves, the message is
                // dropped but its publisher still waits: reading a flood only
                // to drop it takes the CPU that the far end needs to drain it.
                pushed = lagging_ ? Pushed::Dropped : Pushed::Held;
                ++dropped_;
                take = false;
            } else {
                pushed = Pushed::Dropped;
                while (!messages_.empty() && !room_locked(bytes, holding ? 2 : 1)) drop_oldest_locked();
            }
            // Going past the bound starts no episode by itself; the first drop does.
            if (dropped_ != dropped_before && !overflowing_) episode_began = overflowing_ = true;
        } else if (overflowing_ && messages_.empty()) {
            overflowing_ = false;
            episode_ended = std::exchange(dropped_, 0);
        }
        if (take) {
            bytes_ += bytes;
            messages_.push_back(std::move(message));
        }
        wake = wake_;
    }
    // The copy made under the lock keeps the Notify alive even if notify_on_push replaces wake_
    // meanwhile.
    if (wake) wake->notify();
    if (episode_began)
        QLOG_WARN(kConnectionTarget, "pending message queue full, dropping oldest message",
                  {{"bridge", bridge_}, {"capacity", std::to_string(capacity_)}});
    if (episode_ended)
        QLOG_INFO(kConnectionTarget, fmt::format("Bridge '{}' dropped {} messages while its queue was full", bridge_,
                                                 *episode_ended));
    return pushed;
}

void PendingQueue::taken_locked() {
    if (!drained_locked()) return;
    stalled_ = false;
    lagging_ = false;
    if (!drain_waiting_.empty()) drain_waiting_.notify_all();
}

std::optional<codec::PublishPacket> PendingQueue::pop() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    codec::PublishPacket message = std::move(messages_.front());
    messages_.pop_front();
    bytes_ -= message_bytes(message);
    last_take_ = clock_->mono();
    taken_locked();
    return message;
}

std::size_t PendingQueue::take(std::deque<codec::PublishPacket>& into, std::size_t most) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(most, messages_.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Counted before the move, since a moved-from message may no longer report its size.
        bytes_ -= message_bytes(messages_.front());
        into.push_back(std::move(messages_.front()));
        messages_.pop_front();
    }
    // An empty take leaves last_take_ alone, so polling an empty queue does not pass for progress.
    if (n > 0) {
        last_take_ = clock_->mono();
        taken_locked();
    }
    return n;
}

std::size_t PendingQueue::size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

void PendingQueue::notify_on_push(std::shared_ptr<runtime::Notify> wake) {
    {
        std::lock_guard lock(mutex_);
        wake_ = wake;
        // Messages queued before the sender registered would otherwise wait for the next push to
        // wake it.
        if (messages_.empty() || !wake) return;
    }
    wake->notify();
}

bool PendingQueue::drained() const {
    std::lock_guard lock(mutex_);
    return drained_locked();
}

boost::asio::awaitable<void> PendingQueue::wait_drained() {
    for (;;) {
        runtime::detail::WaitNode node(drain_waiting_, mutex_);
        {
            std::lock_guard lock(mutex_);
            // Checked and linked under one lock, so a drain cannot slip in between and leave the
            // node waiting. After a wake the loop checks again, as new pushes may have refilled
            // the queue.
            if (drained_locked()) co_return;
            drain_waiting_.link(node);
        }
        co_await runtime::detail::park(node);
    }
}

void PendingQueue::mark_stalled() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

// last_take_ starts at construction, so a queue never read from can be marked once kLaggingAfter
// has passed.
void PendingQueue::mark_lagging() {
    std::lock_guard lock(mutex_);
    // A sender that takes messages keeps up with what it can, however many
    // publishers give up on it meanwhile; only one that takes none is lagging.
    if (clock_->mono() - last_take_ >= kLaggingAfter) lagging_ = true;
}

}  // namespace quenlo::broker::bridge
