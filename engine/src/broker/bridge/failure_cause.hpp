#pragma once
// Why a bridge cannot connect, or lost its connection, in words an operator
// can act on, and when to say so. A bridge that keeps failing the same way
// retries for as long as it runs; its loop's own lines ("Bridge '{}'
// connection attempt {} failed: ...") come at every attempt, but the cause
// behind them is logged when it first appears and when it changes, not again
// at every attempt.
//
//   CauseLog causes;
//   causes.should_log("CA file /etc/ca.pem cannot be read: No such file or directory", t)  -> true
//   causes.should_log(the same, t + 5s)                                         -> false
//   causes.should_log("CA file /etc/ca.pem holds no PEM certificate", t + 10s)   -> true (it changed)
//
// A connection made in between does not make the same cause new: a remote
// broker that accepts the bridge and then drops it for the same reason every
// time is said once. A connection that lasts kSettledAfter does: the cause
// that ends it later, or a later attempt, has appeared anew.
//
//   causes.connected(t1); causes.should_log(the last cause, t1 + 3s)   -> false
//   causes.connected(t1); causes.should_log(the last cause, t1 + 61s)  -> true
//
// Standard library only. Thread safety: one owner (the bridge's task).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::bridge {

class CauseLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSettledAfter{60};

    // True when `cause` is to be logged now; it becomes the cause last said.
    bool should_log(std::string_view cause, Clock::time_point now);
    // The bridge is connected (and subscribed) since `now`.
    void connected(Clock::time_point now) { connected_since_ = now; }

private:
    std::optional<std::string> last_;
    std::optional<Clock::time_point> connected_since_;
};

// How a connection of the bridge's client ended, for an operator:
//   ClientClosed, end of stream, reset -> "the remote broker closed the connection"
//   a packet's error, PUBLISH        -> "PUBLISH from the remote broker: Malformed packet: Invalid UTF-8 string"
//   any other error                  -> its display text ("IO error: ...")
std::string connection_end_cause(const MqttError& error, std::optional<codec::PacketType> packet);

}  // namespace quenlo::broker::bridge
