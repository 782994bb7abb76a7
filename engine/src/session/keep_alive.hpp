#pragma once
// When a connection is considered dead: one deadline, moved by activity and
// checked by the connection's one timer (no timer per packet).
//
// Keep alive K > 0: the client must send some packet within 1.5 × K
// [MQTT-3.1.2-24]; only packets from the client move the deadline. Expired
// means strictly more than 1.5 × K (in whole milliseconds) since the last
// packet.
// Keep alive 0: the client promised nothing, so only a connection on which
// nothing at all happens (no packet in, no message out) for 300 s is ended.
//
//   KeepAlive ka(std::chrono::seconds(60), clock.mono());
//   ka.on_packet(t);            // deadline = t + 90 s
//   ka.expired(t + 90s)   false; ka.expired(t + 90s + 1ms) true
//
// Std-only: fed clock readings. Thread safety: none.

#include <chrono>
#include <cstdint>

#include "time/clock.hpp"

namespace quenlo::session {

class KeepAlive {
public:
    static constexpr std::chrono::seconds kInactivityLimit{300};

    KeepAlive(std::chrono::seconds keep_alive, time::MonoTime now)
        : keep_alive_(keep_alive),
          limit_(keep_alive.count() == 0 ? std::chrono::milliseconds(kInactivityLimit)
                                         : std::chrono::milliseconds(keep_alive.count() * 1000 * 150 / 100)),
          last_(now) {}

    bool inactivity_only() const { return keep_alive_.count() == 0; }
    std::chrono::seconds keep_alive() const { return keep_alive_; }
    std::chrono::milliseconds limit() const { return limit_; }

    // A packet arrived from the client.
    void on_packet(time::MonoTime now) { last_ = now; }
    // Anything else happened (a message was sent): counts only without keep alive.
    void on_activity(time::MonoTime now) {
        if (inactivity_only()) last_ = now;
    }

    // The instant after which the connection is dead.
    time::MonoTime deadline() const { return last_ + limit_; }
    bool expired(time::MonoTime now) const { return now > deadline(); }

private:
    std::chrono::seconds keep_alive_;
    std::chrono::milliseconds limit_;
    time::MonoTime last_;
};

}  // namespace quenlo::session
