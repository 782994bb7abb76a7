#pragma once
// A bridge's one outbound queue: the messages its outbound mappings took,
// already mapped (remote topic, mapped QoS), oldest first, on their way to
// the bridge's sender. Bounded by count (`capacity`, 1000) and bytes (topic
// and payload, 8 MiB; one message always fits).
//
//   auto pushed = queue->push(std::move(mapped), connected);
//   if (pushed == PendingQueue::Pushed::Held && slow) slow->push_back(queue);   // the publisher waits
//   while (queue->take(batch, 256) > 0) send(batch);                           // the sender
//
// A full queue:
// - connected, QoS 1 or 2: the message is taken past the bound (up to twice
//   it) and its publisher is held back (Held) until the queue is down to half
//   the bound: the broker acknowledged it, so it is not dropped. A queue
//   that drains nothing while a publisher waits is marked stalled, and then
//   treated as below until it drains again.
// - connected, QoS 0: the message is taken past the bound as well and its
//   publisher waits a short while (Held), as for a lagging subscriber; past
//   twice the bound the message is dropped but its publisher still waits. A
//   queue whose sender has taken nothing for kLaggingAfter is marked lagging
//   when such a publisher gives up on it, and then such messages are dropped
//   and hold nobody back until it drains again.
// - not connected (or stalled, or past twice the bound): the oldest message
//   is dropped to keep the newest.
// Each overflow episode logs one WARN when it begins and one INFO with the
// number dropped when a message finds the queue empty again: a sender that
// keeps up with a part of a flood only does not start an episode per batch.
//
// The sender is woken through the Notify named by notify_on_push().
//
// Thread safety: every member may be called from any thread; one mutex,
// never held across a wait or a log line.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "broker/router/client_outbox.hpp"
#include "codec/packet.hpp"
#include "time/clock.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/notify.hpp"

namespace quenlo::broker::bridge {

inline constexpr std::size_t kPendingQueueCapacity = 1000;
inline constexpr std::size_t kPendingQueueBytes = std::size_t{8} << 20;
// How long a sender may take nothing before its queue counts as lagging.
inline constexpr std::chrono::milliseconds kLaggingAfter{100};

// What a queued message costs against the byte bound.
std::size_t message_bytes(const codec::PublishPacket& message);

class PendingQueue final : public router::PublisherHold {
public:
    enum class Pushed { Queued, Held, Dropped };

    explicit PendingQueue(std::string bridge, std::size_t capacity = kPendingQueueCapacity,
                          std::size_t byte_limit = kPendingQueueBytes, const time::Clock& clock = time::system_clock())
        : bridge_(std::move(bridge)), capacity_(capacity), byte_limit_(byte_limit), clock_(&clock),
          last_take_(clock.mono()) {}

    // Queues a mapped message; see above. Held: its publisher should wait
    // (a QoS 0 message past twice the bound was dropped all the same).
    // Dropped: this message or an older one was dropped to make room.
    Pushed push(codec::PublishPacket message, bool connected);
    // The oldest message, if any.
    std::optional<codec::PublishPacket> pop();
    // Moves up to `most` of the oldest messages to the back of `into`, under
    // one lock; returns how many.
    std::size_t take(std::deque<codec::PublishPacket>& into, std::size_t most);
    std::size_t size() const;
    void notify_on_push(std::shared_ptr<runtime::Notify> wake);

    bool drained() const override;
    boost::asio::awaitable<void> wait_drained() override;
    void mark_stalled() override;
    void mark_lagging() override;

private:
    bool drained_locked() const { return messages_.size() <= capacity_ / 2 && bytes_ <= byte_limit_ / 2; }
    bool room_locked(std::size_t bytes, std::size_t scale) const {
        return messages_.empty() ||
               (messages_.size() < capacity_ * scale && bytes_ + bytes <= byte_limit_ * scale);
    }
    void drop_oldest_locked();
    // After messages left: a queue down to its mark lets its publishers go.
    void taken_locked();

    const std::string bridge_;
    const std::size_t capacity_;
    const std::size_t byte_limit_;
    const time::Clock* clock_;
    mutable runtime::detail::SmallMutex mutex_;
    std::deque<codec::PublishPacket> messages_;
    std::size_t bytes_ = 0;
    bool stalled_ = false;
    bool lagging_ = false;
    time::MonoTime last_take_;
    std::uint64_t dropped_ = 0;  // in the current overflow episode
    bool overflowing_ = false;
    std::shared_ptr<runtime::Notify> wake_;
    runtime::detail::WaitList drain_waiting_;
};

}  // namespace quenlo::broker::bridge
