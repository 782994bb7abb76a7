#pragma once
// The per-client outbound rate window: at most L messages per client in a
// window of one second. The window restarts at the first message that comes a
// whole second or more after its start.
//
// Thread safety: allow() may race with itself; the window start is guarded by
// a spin lock (held for a comparison and two stores; every connected client
// has one of these, so it is kept to a few bytes) and the count is an atomic
// that is given back when over the limit, so concurrent senders never exceed
// L in one window.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "time/clock.hpp"

namespace quenlo::broker::router {

class OutboundRateState {
public:
    explicit OutboundRateState(time::MonoTime start = {}) : window_start_(start) {}

    // A fresh window from `start`, as if made then.
    void restart(time::MonoTime start) {
        lock();
        window_start_ = start;
        count_.store(0);
        unlock();
    }

    bool allow(time::MonoTime now, std::uint32_t limit) {
        lock();
        if (now - window_start_ >= std::chrono::seconds(1)) {
            window_start_ = now;
            count_.store(1);
            unlock();
            return true;
        }
        unlock();
        if (count_.fetch_add(1) < limit) return true;
        count_.fetch_sub(1);
        return false;
    }

private:
    void lock() {
        while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { busy_.clear(std::memory_order_release); }

    std::atomic_flag busy_;
    std::atomic<std::uint32_t> count_{0};
    time::MonoTime window_start_;
};

}  // namespace quenlo::broker::router
