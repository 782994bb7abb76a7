#pragma once
// A value behind the runtime's asynchronous read-write lock: the state that
// the configuration watch task, the change listener and the broker share
// (the current configuration, the last modification time, the last hash).
//
//   auto shared = std::make_shared<RwLocked<std::uint64_t>>(0);
//   std::uint64_t seen = co_await shared->get();      // a copy, under the read lock
//   co_await shared->set(42);                         // a replacement, under the write lock
//   { auto guard = co_await shared->lock.write(); if (shared->value < m) shared->value = m; }
//
// Everyone here holds the lock for one copy, one compare or one replacement,
// never across a file operation, a parse or a send.
//
// Thread safety: `value` only under `lock`; get() and set() take it themselves.

#include "runtime/async_rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace quenlo::broker::hot_reload {

template <typename T>
struct RwLocked {
    explicit RwLocked(T initial) : value(std::move(initial)) {}

    boost::asio::awaitable<T> get() {
        auto guard = co_await lock.read();
        co_return value;
    }
    boost::asio::awaitable<void> set(T replacement) {
        auto guard = co_await lock.write();
        value = std::move(replacement);
    }

    runtime::AsyncRwLock lock;
    T value;
};

}  // namespace quenlo::broker::hot_reload
