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
//
// A PINGREQ does not queue behind a long write at once: it tries the writer
// `lock_attempts` times without waiting, `lock_retry_delay_ms` apart (a WARN
// at tries 20, 40, ...), and only then, after an ERROR, waits in its queue;
// the time-out bounds all of it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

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

// Whether a PINGREQ that could not be written met a connection that had
// already ended: the peer closed or reset it, or this side closed it (the
// reader on seeing the peer's close, or the client). The first PINGREQ goes
// at once, so a remote that closes right after CONNACK often meets it; the
// reader reports that end, and the keep-alive has nothing of its own to add.
bool ping_met_the_end(const MqttError& error);

// The writer as the PINGREQ sees it.
struct PingWriter {
    // None while another write holds the writer.
    std::function<boost::asio::awaitable<std::optional<Result<void>>>()> try_write;
    // Waits for the writer.
    std::function<boost::asio::awaitable<Result<void>>()> write;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};
boost::asio::awaitable<Result<void>> write_pingreq(const KeepaliveConfig& config, const PingWriter& writer);

boost::asio::awaitable<void> keepalive_task(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> connection,
                                            KeepaliveConfig config);

}  // namespace quenlo::client::direct
