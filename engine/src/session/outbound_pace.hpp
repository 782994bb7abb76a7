#pragma once
// The outbound rate limit of one connection: at most `limit` PUBLISH packets
// to the client in a window of one second; the window restarts at the first
// packet that comes a whole second or more after its start.
//
// What goes over the limit is the caller's to decide, and the connection
// decides by QoS: a QoS 0 message is dropped, a QoS 1 or 2 message waits,
// with everything behind it and in its order, until resume_at(), when the
// next window lets it go. The limit holds delivery back; it never takes an
// acknowledged message from its subscriber.
//
//   OutboundPace pace;
//   pace.admit(t, 2);            // true: 1 of 2
//   pace.admit(t + 10ms, 2);     // true: 2 of 2
//   pace.admit(t + 20ms, 2);     // false: over; resume_at() == t + 1 s
//   pace.admit(t + 1s, 2);       // true: a new window, 1 of 2
//
// Std-only; the caller reads the clock. Thread safety: none (one connection's turn).

#include <chrono>
#include <cstdint>

#include "time/clock.hpp"

namespace quenlo::session {

class OutboundPace {
public:
    // Counts a packet at `now`: true when it may go, false when the window
    // is full (not counted). A limit of 0 lets everything go.
    bool admit(time::MonoTime now, std::uint32_t limit) {
        if (limit == 0) return true;
        if (!started_ || now - start_ >= std::chrono::seconds(1)) {
            started_ = true;
            start_ = now;
            count_ = 0;
        }
        if (count_ >= limit) return false;
        ++count_;
        return true;
    }
    // When the window that refused a packet ends.
    time::MonoTime resume_at() const { return start_ + std::chrono::seconds(1); }

private:
    time::MonoTime start_{};
    std::uint32_t count_ = 0;
    bool started_ = false;
};

}  // namespace quenlo::session
