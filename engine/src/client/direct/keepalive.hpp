#pragma once
// The keep-alive task of one connection: a PINGREQ at 75 % of the keep-alive
// (the first at once), at most one outstanding, and the connection declared
// dead when its PINGRESP is later than 150 % of the keep-alive or a PINGREQ
// cannot be written within that time. A dead connection is ended
// (end_connection); reconnecting is the monitor's business.
//
//   keepalive_intervals(60s, {})  -> ping every 45 s, time-out 90 s
//
// A configuration whose percentages give a zero interval falls back to the
// default percentages instead of spinning.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "client/connect_options.hpp"
#include "client/direct/client_state.hpp"

namespace quenlo::client::direct {

struct KeepaliveIntervals {
    std::chrono::milliseconds ping;
    std::chrono::milliseconds timeout;
};
KeepaliveIntervals keepalive_intervals(std::chrono::seconds keep_alive, const KeepaliveConfig& config);

// What a tick of the keep-alive at `now` does: ping when no PINGREQ is
// outstanding; declare the connection dead when the outstanding one is older
// than `timeout`; otherwise wait for its PINGRESP.
enum class KeepaliveAction { SendPing, Wait, Dead };
KeepaliveAction keepalive_action(const PingState& ping, std::chrono::steady_clock::time_point now,
                                 std::chrono::milliseconds timeout);

boost::asio::awaitable<void> keepalive_task(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> connection,
                                            KeepaliveConfig config);

}  // namespace quenlo::client::direct
