#pragma once
// Requests waiting for their acknowledgement, by packet identifier: a
// one-shot completion per entry. The reader completes an entry with the
// acknowledgement; dropping an entry (replaced, removed, or every entry when
// the connection ends) closes it, and its requester sees it closed.
//
//   auto rx = waiters.add(7);
//   waiters.complete(7, ReasonCode::Success);        // from the reader
//   auto outcome = co_await wait_for_ack(rx, 10s);   // Completed, Closed or TimedOut
//
// Thread safety: every member from any thread; one short mutex, never held
// while a completion is delivered.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/channel.hpp"

namespace quenlo::client::direct {

template <typename T>
class AckWaiters {
public:
    using Receiver = typename runtime::Channel<T>::Receiver;

    Receiver add(std::uint16_t id) {
        auto [tx, rx] = runtime::Channel<T>::create(1);
        std::optional<typename runtime::Channel<T>::Sender> replaced;
        {
            std::lock_guard lock(mutex_);
            auto [it, inserted] = senders_.try_emplace(id, tx);
            if (!inserted) {
                replaced.emplace(std::move(it->second));
                it->second = tx;
            }
        }
        return rx;
    }

    // False when nobody waited for this identifier.
    bool complete(std::uint16_t id, T value) {
        auto tx = take(id);
        if (!tx) return false;
        (void)tx->try_send(std::move(value));
        return true;
    }

    bool remove(std::uint16_t id) { return take(id).has_value(); }

    // Takes the entry out without completing it: whoever takes it completes
    // it later (outside a lock of their own) or lets it close.
    std::optional<typename runtime::Channel<T>::Sender> take(std::uint16_t id) {
        std::lock_guard lock(mutex_);
        auto it = senders_.find(id);
        if (it == senders_.end()) return std::nullopt;
        auto tx = std::move(it->second);
        senders_.erase(it);
        return tx;
    }

    bool contains(std::uint16_t id) const {
        std::lock_guard lock(mutex_);
        return senders_.contains(id);
    }

    void clear() {
        std::unordered_map<std::uint16_t, typename runtime::Channel<T>::Sender> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(senders_);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint16_t, typename runtime::Channel<T>::Sender> senders_;
};

struct AckClosed {};
struct AckTimedOut {};
template <typename T>
using AckOutcome = std::variant<T, AckClosed, AckTimedOut>;

template <typename T>
boost::asio::awaitable<AckOutcome<T>> wait_for_ack(typename runtime::Channel<T>::Receiver rx,
                                                   std::chrono::steady_clock::duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    // Race the wait that takes nothing; the value is taken afterwards.
    auto raced = co_await (rx.wait_ready() || timer.async_wait(boost::asio::use_awaitable));
    if (auto value = rx.try_receive()) co_return AckOutcome<T>(std::in_place_index<0>, std::move(*value));
    if (raced.index() == 1) co_return AckOutcome<T>(AckTimedOut{});
    co_return AckOutcome<T>(AckClosed{});
}

}  // namespace quenlo::client::direct
