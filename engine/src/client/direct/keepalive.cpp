/*
 * Runs a timer loop beside the reader of the same connection. Each tick compares the shared ping
 * state with the clock and then sends a PINGREQ, waits on, or gives up. The ping state belongs to
 * the client state and is used under its mutex, while the write itself is raced against a deadline
 * without the lock. The decisions and the retry loop are separate functions that take the time or
 * the writer as arguments, so they can run without a socket.
 */
#include "client/direct/keepalive.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/log_target.hpp"
#include "codec/normal_disconnect.hpp"
#include "log/log.hpp"

namespace quenlo::client::direct {

namespace asio = boost::asio;

namespace {

// Multiplies before dividing, since percent / 100 in integers would be 0 for values below 100. One
// second at 75 percent is 1000 * 75 / 100 = 750 ms; fractions of a millisecond are dropped.
std::chrono::milliseconds percent_of(std::chrono::milliseconds base, std::uint8_t percent) {
    return std::chrono::milliseconds(base.count() * percent / 100);
}
}  // namespace

KeepaliveIntervals keepalive_intervals(std::chrono::seconds keep_alive, const KeepaliveConfig& config) {
    const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(keep_alive);
    const KeepaliveConfig defaults;
    auto ping = percent_of(base, config.ping_percentage);
    auto timeout = percent_of(base, config.timeout_percentage);
    // Each value falls back by itself: a zero ping percentage does not discard a valid time-out
    // percentage.
    if (ping.count() <= 0) ping = percent_of(base, defaults.ping_percentage);
    if (timeout.count() <= 0) timeout = percent_of(base, defaults.timeout_percentage);
    return {ping, timeout};
}

KeepaliveAction keepalive_action(const PingState& ping, std::chrono::steady_clock::time_point now,
                                 std::chrono::milliseconds timeout) {
    if (!ping.outstanding()) return KeepaliveAction::SendPing;
    // The comparison is strict, so with a time-out of 1500 ms a PINGREQ aged exactly 1500 ms still
    // waits and one aged 1501 ms is dead. The dereference relies on the line above having returned
    // when nothing is outstanding.
    return now - *ping.last_pingreq_sent > timeout ? KeepaliveAction::Dead : KeepaliveAction::Wait;
}

bool ping_met_the_end(const MqttError& error) {
    return codec::is_normal_disconnect(error) || error.io_cause() == IoCause::EndOfStream ||
           error.kind() == ErrorKind::NotConnected;
}

asio::awaitable<Result<void>> write_pingreq(const KeepaliveConfig& config, const PingWriter& writer) {
    for (std::uint32_t attempt = 0; attempt < config.lock_attempts; ++attempt) {
        // Two layers of result: an empty optional means the writer was busy and the loop goes on,
        // while a filled one is the outcome of a real write. A failed write is returned at once
        // and not retried.
        if (auto written = co_await writer.try_write()) co_return std::move(*written);
        // 0 % 20 is also 0, so the first try is excluded; with 100 attempts the warnings come at
        // 20, 40, 60 and 80.
        if (attempt != 0 && attempt % 20 == 0)
            QLOG_WARN(kKeepAliveTarget, "PINGREQ waiting for writer lock - possible contention",
                      {{"attempt", std::to_string(attempt)}, {"max_attempts", std::to_string(config.lock_attempts)}});
        co_await writer.pause(std::chrono::milliseconds(config.lock_retry_delay_ms));
    }
    QLOG_ERROR(kKeepAliveTarget, "Failed to acquire writer lock for PINGREQ, falling back to blocking",
               {{"max_attempts", std::to_string(config.lock_attempts)}});
    co_return co_await writer.write();
}

asio::awaitable<void> keepalive_task(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> connection,
                                     KeepaliveConfig config) {
    using namespace asio::experimental::awaitable_operators;
    using clock = std::chrono::steady_clock;
    QLOG_DEBUG("quenlo::client::direct", "💓 KEEPALIVE - Task starting");
    const auto [ping_every, timeout] =
        keepalive_intervals(std::chrono::seconds(connection->settings().keep_alive_secs), config);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    // The lambdas hold the connection by shared pointer, and `writer` stays in this coroutine's
    // frame while the write uses it.
    const PingWriter writer{
        [connection]() { return connection->try_write(codec::PingreqPacket{}); },
        [connection]() { return connection->write(codec::PingreqPacket{}); },
        [executor](std::chrono::milliseconds delay) -> asio::awaitable<void> {
            asio::steady_timer pause(executor, delay);
            co_await pause.async_wait(asio::use_awaitable);
        },
    };
    // The first deadline is already reached, so the first PINGREQ does not wait for an interval.
    auto next = clock::now();
    while (connection->is_open()) {
        tick.expires_at(next);
        co_await tick.async_wait(asio::use_awaitable);
        // Missed ticks are skipped: the next one stays on the interval's grid.
        const auto now = clock::now();
        // Steps at least once, then until the deadline lies ahead. With a 45 s interval, a tick
        // due at 45 s but run at 100 s moves on to 90 and then 135 s.
        do next += ping_every;
        while (next <= now);

        KeepaliveAction action;
        {
            // Decision and time stamp share one lock, so the ping state cannot change between
            // them. The stamp is set before the write, which makes the time spent waiting for the
            // writer count towards the time-out. The lock ends before the next co_await.
            std::lock_guard lock(state->mutex);
            action = keepalive_action(state->ping, now, timeout);
            if (action == KeepaliveAction::SendPing) state->ping.last_pingreq_sent = now;
        }
        if (action == KeepaliveAction::Dead) {
            QLOG_ERROR(kKeepAliveTarget, "Keepalive timeout - no PINGRESP received");
            break;
        }
        if (action == KeepaliveAction::Wait) continue;
        asio::steady_timer deadline(executor, timeout);
        // The side that finishes first cancels the other; index 1 means the deadline won.
        auto raced = co_await (write_pingreq(config, writer) || deadline.async_wait(asio::use_awaitable));
        if (raced.index() == 1) {
            QLOG_ERROR(kKeepAliveTarget, "PINGREQ send timed out");
            break;
        }
        if (auto& written = std::get<0>(raced); !written) {
            if (ping_met_the_end(written.error())) {
                QLOG_DEBUG(kKeepAliveTarget,
                           "PINGREQ not sent, the connection has ended: " + written.error().to_string());
                // Seen here before the reader saw it: the end is the peer's
                // close all the same, and the connection's owner is told so.
                if (connection->is_open()) connection->record_end({written.error(), std::nullopt});
            } else {
                QLOG_ERROR(kKeepAliveTarget, "Error sending PINGREQ: " + written.error().to_string());
            }
            break;
        }
    }
    // Every break above and a closed connection lead here. The reader task makes the same call for
    // this connection, so a second call must do no harm.
    end_connection(*state, *connection);
    QLOG_DEBUG("quenlo::client::direct", "💓 KEEPALIVE - Task exited");
}

}  // namespace quenlo::client::direct
