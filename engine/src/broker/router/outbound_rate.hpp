#pragma once
// The per-client outbound rate window: at most L messages per client in a
// window of one second. The window restarts at the first message that comes a
// whole second or more after its start.
//
// Thread safety: allow() may race with itself; one sender moves the window
// on (a compare-and-swap of its start) and starts the new count, and the count
// is an atomic that is given back when over the limit, so concurrent senders
// never exceed L in one window.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "time/clock.hpp"

namespace quenlo::broker::router {

class OutboundRateState {
public:
    explicit OutboundRateState(time::MonoTime start = {}) : window_start_(start) {}

    // A fresh window from `start`, as if made then.
    void restart(time::MonoTime start) {
        window_start_.store(start);
        count_.store(0);
    }

    bool allow(time::MonoTime now, std::uint32_t limit) {
        time::MonoTime start = window_start_.load();
        if (now - start >= std::chrono::seconds(1) && window_start_.compare_exchange_strong(start, now)) {
            count_.store(1);
            return true;
        }
        if (count_.fetch_add(1) < limit) return true;
        count_.fetch_sub(1);
        return false;
    }

private:
    std::atomic<time::MonoTime> window_start_;
    std::atomic<std::uint32_t> count_{0};
};

}  // namespace quenlo::broker::router
