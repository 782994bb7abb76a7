#pragma once
// A bounded broadcast channel: every receiver gets every value sent after it
// subscribed. Sending never waits; a receiver that falls more than `capacity`
// values behind loses the oldest and is told how many it missed.
//
//   Broadcast<ConfigChangeEvent> changes(16);
//   auto rx = changes.subscribe();
//   changes.send(event);                          // from any thread
//   auto got = co_await rx.recv();                // value, or error Lagged{n} / Closed
//   co_await (rx.wait_ready() || stop.wait());    // a race that takes nothing; then rx.try_recv()
//
// The channel closes when the last Broadcast handle (the senders) is gone; a
// receiver then reads what is left and gets Closed. Values are copied to each
// receiver (share large ones through shared_ptr<const ...>).
//
// Thread safety: Broadcast handles are copyable and usable from any thread; a
// Receiver is used by one task at a time (it keeps its read position).

#include "runtime/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quenlo::runtime {

struct BroadcastError {
    enum class Kind : std::uint8_t { Empty, Lagged, Closed };
    Kind kind;
    std::uint64_t missed = 0;  // Lagged: values lost

    bool operator==(const BroadcastError&) const = default;
};

template <typename T>
class Broadcast {
public:
    class Receiver;

    // capacity == 0 is taken as 1.
    explicit Broadcast(std::size_t capacity) : st_(std::make_shared<State>(std::max<std::size_t>(1, capacity))) {}
    Broadcast(const Broadcast& other) noexcept : st_(other.st_) {
        if (st_) st_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    Broadcast(Broadcast&&) noexcept = default;
    Broadcast& operator=(const Broadcast& other) noexcept {
        if (this != &other) *this = Broadcast(other);
        return *this;
    }
    Broadcast& operator=(Broadcast&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    ~Broadcast() { release(); }

    // Returns the number of receivers that will see the value; with none, the
    // value is dropped and 0 returned.
    std::size_t send(T value) const {
        std::lock_guard lock(st_->mutex);
        if (st_->receivers == 0) return 0;
        st_->slots[st_->next_seq % st_->slots.size()] = std::move(value);
        ++st_->next_seq;
        st_->waiters.notify_all();
        return st_->receivers;
    }

    // A receiver that sees values sent from now on.
    Receiver subscribe() const {
        std::lock_guard lock(st_->mutex);
        ++st_->receivers;
        return Receiver(st_, st_->next_seq);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(st_->mutex);
        return st_->receivers;
    }

private:
    struct State {
        explicit State(std::size_t capacity) : slots(capacity) {}

        // Sequence number of the oldest value still held.
        std::uint64_t oldest() const noexcept { return next_seq > slots.size() ? next_seq - slots.size() : 0; }

        detail::SmallMutex mutex;
        std::vector<std::optional<T>> slots;  // value with sequence s lives in slots[s % capacity]
        std::uint64_t next_seq = 0;
        std::size_t receivers = 0;
        bool closed = false;
        std::atomic<std::size_t> senders{1};
        detail::WaitList waiters;
    };

    void release() noexcept {
        if (!st_) return;
        if (st_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(st_->mutex);
            st_->closed = true;
            st_->waiters.notify_all();
        }
        st_.reset();
    }

    std::shared_ptr<State> st_;
};

template <typename T>
class Broadcast<T>::Receiver {
public:
    Receiver(Receiver&& other) noexcept : st_(std::move(other.st_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
            next_ = other.next_;
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Waits for the next value; Lagged (then reading resumes at the oldest value
    // held) or Closed (once drained). The receiver must outlive the call.
    boost::asio::awaitable<std::expected<T, BroadcastError>> recv() {
        for (;;) {
            detail::WaitNode node(st_->waiters, st_->mutex);
            {
                std::lock_guard lock(st_->mutex);
                auto got = take_locked();
                if (got || got.error().kind != BroadcastError::Kind::Empty) co_return got;
                st_->waiters.link(node);
            }
            co_await detail::park(node);
        }
    }

    // Waits until recv() would not wait (a value, a lag report or the close is
    // there) and takes nothing, so it may lose a race (`||`) without losing a
    // value: race it, then try_recv(). The receiver must outlive the call.
    boost::asio::awaitable<void> wait_ready() {
        for (;;) {
            detail::WaitNode node(st_->waiters, st_->mutex);
            {
                std::lock_guard lock(st_->mutex);
                if (next_ < st_->next_seq || st_->closed) co_return;
                st_->waiters.link(node);
            }
            co_await detail::park(node);
        }
    }

    // Like recv() but never waits: Empty when nothing new is there.
    std::expected<T, BroadcastError> try_recv() {
        std::lock_guard lock(st_->mutex);
        return take_locked();
    }

private:
    friend class Broadcast<T>;
    Receiver(std::shared_ptr<State> st, std::uint64_t next) noexcept : st_(std::move(st)), next_(next) {}

    std::expected<T, BroadcastError> take_locked() {
        State& st = *st_;
        const std::uint64_t oldest = st.oldest();
        if (next_ < oldest) {
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
        }
        if (next_ < st.next_seq) return *st.slots[next_++ % st.slots.size()];
        return std::unexpected(BroadcastError{st.closed ? BroadcastError::Kind::Closed : BroadcastError::Kind::Empty});
    }

    void release() noexcept {
        if (!st_) return;
        {
            std::lock_guard lock(st_->mutex);
            --st_->receivers;
        }
        st_.reset();
    }

    std::shared_ptr<State> st_;
    std::uint64_t next_;
};

}  // namespace quenlo::runtime
