#pragma once
// A watched value: one current value that anyone may replace, and receivers
// that read the latest and wait for the next change. Changes in between are
// coalesced: a receiver sees the latest value, not every one.
//
//   Watch<std::shared_ptr<const BrokerConfig>> config(initial);
//   auto rx = config.subscribe();
//   config.set(reloaded);                          // from any thread
//   while (co_await rx.changed()) apply(rx.get());  // false once every Watch handle is gone
//
// Thread safety: Watch handles (the writers) are copyable and usable from any
// thread; the watch closes when the last one is gone. A Receiver is copyable
// and each copy remembers what it has seen; one Receiver is used by one task at
// a time.

#include "runtime/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quenlo::runtime {

template <typename T>
class Watch {
public:
    class Receiver;

    explicit Watch(T initial) : st_(std::make_shared<State>(std::move(initial))) {}
    Watch(const Watch& other) noexcept : st_(other.st_) {
        if (st_) st_->writers.fetch_add(1, std::memory_order_relaxed);
    }
    Watch(Watch&&) noexcept = default;
    Watch& operator=(const Watch& other) noexcept {
        if (this != &other) *this = Watch(other);
        return *this;
    }
    Watch& operator=(Watch&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    ~Watch() { release(); }

    // Replaces the value and wakes every receiver waiting for a change.
    void set(T value) const {
        std::lock_guard lock(st_->mutex);
        st_->value = std::move(value);
        ++st_->version;
        st_->waiters.notify_all();
    }

    T get() const {
        std::lock_guard lock(st_->mutex);
        return st_->value;
    }

    // A receiver that has seen the current value.
    Receiver subscribe() const {
        std::lock_guard lock(st_->mutex);
        return Receiver(st_, st_->version);
    }

private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}

        detail::SmallMutex mutex;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
        std::atomic<std::size_t> writers{1};
        detail::WaitList waiters;
    };

    void release() noexcept {
        if (!st_) return;
        if (st_->writers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(st_->mutex);
            st_->closed = true;
            st_->waiters.notify_all();
        }
        st_.reset();
    }

    std::shared_ptr<State> st_;
};

template <typename T>
class Watch<T>::Receiver {
public:
    // The latest value (does not count as seeing a change).
    T get() const {
        std::lock_guard lock(st_->mutex);
        return st_->value;
    }

    // True if a value newer than the last one seen is there.
    bool has_changed() const {
        std::lock_guard lock(st_->mutex);
        return st_->version != seen_;
    }

    // Waits for a value newer than the last one seen and marks it seen: true,
    // or false once the watch is closed with nothing new. The receiver must
    // outlive the call.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            detail::WaitNode node(st_->waiters, st_->mutex);
            {
                std::lock_guard lock(st_->mutex);
                if (st_->version != seen_) {
                    seen_ = st_->version;
                    co_return true;
                }
                if (st_->closed) co_return false;
                st_->waiters.link(node);
            }
            co_await detail::park(node);
        }
    }

private:
    friend class Watch<T>;
    Receiver(std::shared_ptr<State> st, std::uint64_t seen) noexcept : st_(std::move(st)), seen_(seen) {}

    std::shared_ptr<State> st_;
    std::uint64_t seen_;
};

}  // namespace quenlo::runtime
