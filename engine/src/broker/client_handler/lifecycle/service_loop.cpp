// The connection's service loop: one pass handles what is ready (packets the
// reader queued, messages in the outbound channel), writes what the pass
// produced in one gather write, checks take-over, shutdown and the keep-alive
// deadline, and only then waits, for whichever input comes first. The wait
// races only waits that take nothing (wait_ready, signals, a timer), so no
// packet or message is ever lost to the race.
//
// Take-over and shutdown are checked after the ready work of a pass, so what
// a client sent before a take-over is still handled.

#include "broker/client_handler/client_handler.hpp"

#include <exception>
#include <initializer_list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "codec/normal_disconnect.hpp"
#include "log/log.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quenlo::broker::client_handler";
// Batch slots a connection keeps while it waits.
constexpr std::size_t kKeptBatch = 8;

// After a wait group: returns if any wait ended normally; when every one
// failed (the task was aborted) throws as `||` does.
void rethrow_unless_woken(std::initializer_list<std::exception_ptr> waits, const boost::system::error_code& timer_ec) {
    if (!timer_ec) return;
    for (const auto& e : waits) {
        if (!e) return;
    }
    throw asio::multiple_exceptions(*waits.begin());
}

}  // namespace

// One pass over what is ready: the end of the connection if the pass came to
// it. A coroutine of its own, so that what handling and writing need lives
// only while there is work, not through a wait that may last for hours.
asio::awaitable<std::optional<ClientHandler::LoopEnd>> ClientHandler::serve_ready(
    PacketChannel::Receiver& events, session::KeepAlive& keep_alive, std::vector<Result<codec::Packet>>& batch) {
    const time::Clock& clock = time::system_clock();
    batch.clear();
    events.try_receive_many(batch, kPacketsPerPass);
    if (!batch.empty()) {
        const auto now = clock.mono();
        keep_alive.on_packet(now);
        keep_alive.on_activity(now);
    }
    for (auto& item : batch) {
        if (!item) {
            // What earlier packets of the pass produced still goes out.
            if (!writer_.empty()) (void)co_await writer_.flush(transport_);
            LoopEnd end;
            if (codec::is_normal_disconnect(item.error())) {
                QLOG_DEBUG(kTarget, "Client disconnected");
            } else {
                end.result = fail(item.error());
            }
            co_return std::move(end);
        }
        Handled handled = co_await handle_packet(std::move(*item));
        if (!handled) {
            if (!writer_.empty()) (void)co_await writer_.flush(transport_);
            MqttError error = co_await answer_failure(std::move(handled.error()));
            LoopEnd end;
            end.result = fail(std::move(error));
            co_return std::move(end);
        }
        if (writer_.over_threshold()) {
            if (auto w = co_await writer_.flush(transport_); !w) co_return LoopEnd{fail(w.error())};
        }
    }

    const bool had_outbound = outbound_rx_.size() > 0 || !replays_.empty();
    if (auto r = co_await drain_outgoing(); !r) co_return LoopEnd{fail(r.error())};
    if (had_outbound) keep_alive.on_activity(clock.mono());
    if (!writer_.empty()) {
        if (auto w = co_await writer_.flush(transport_); !w) co_return LoopEnd{fail(w.error())};
    }

    if (taken_over_.is_triggered()) {
        QLOG_INFO(kTarget, "Session taken over by another client");
        co_return LoopEnd{Result<void>{}, true};
    }
    if (ctx_.shutdown.is_triggered()) {
        QLOG_DEBUG(kTarget, "Shutdown signal received");
        if (version_ == codec::ProtocolVersion::V5) {
            (void)co_await transport::packet_io::write_packet(
                transport_, codec::DisconnectPacket{codec::ReasonCode::ServerShuttingDown, {}}, version_);
        }
        co_return LoopEnd{Result<void>{}};
    }
    if (keep_alive.expired(clock.mono())) {
        if (keep_alive.inactivity_only()) {
            QLOG_WARN(kTarget, fmt::format("Zombie connection timeout (no keepalive, no data for {}s)",
                                           session::KeepAlive::kInactivityLimit.count()));
            co_return LoopEnd{fail(MqttError(ErrorKind::Timeout))};
        }
        QLOG_WARN(kTarget, "Keep-alive timeout");
        co_return LoopEnd{fail(MqttError(ErrorKind::KeepAliveTimeout))};
    }
    co_return std::nullopt;
}

asio::awaitable<ClientHandler::LoopEnd> ClientHandler::service_loop(PacketChannel::Receiver& events) {
    const time::Clock& clock = time::system_clock();
    session::KeepAlive keep_alive(std::chrono::seconds(keep_alive_secs_), clock.mono());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<Result<codec::Packet>> batch;

    for (;;) {
        std::optional<LoopEnd> end = co_await serve_ready(events, keep_alive, batch);
        if (end) co_return std::move(*end);

        // Wait only when nothing is ready.
        if (events.size() > 0) continue;
        const bool blocked = outbound_blocked();
        if (!blocked && (outbound_rx_.size() > 0 || !pending_.empty() || !replays_.empty())) continue;

        // What a burst needed is not kept through a wait that may last for hours.
        if (batch.capacity() > kKeptBatch) batch = {};
        if (batch_.capacity() > kKeptBatch) batch_ = {};
        writer_.release_idle();

        timer.expires_at(keep_alive.deadline() + std::chrono::milliseconds(1));
        auto ex = co_await asio::this_coro::executor;
        // One group for every wait: chained `||` adds a coroutine and a group
        // per operator, and an idle connection holds them for as long as it waits.
        if (blocked) {
            // Waiting for quota: only an acknowledgement (a packet) can free it.
            [[maybe_unused]] auto [order, e_events, events_open, timer_ec, e_taken, e_stop] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, events.wait_ready(), asio::deferred), timer.async_wait(asio::deferred),
                    asio::co_spawn(ex, taken_over_.wait(), asio::deferred),
                    asio::co_spawn(ex, ctx_.shutdown.wait(), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
            rethrow_unless_woken({e_events, e_taken, e_stop}, timer_ec);
        } else {
            [[maybe_unused]] auto [order, e_events, events_open, e_outbound, outbound_open, timer_ec, e_taken, e_stop] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, events.wait_ready(), asio::deferred),
                    asio::co_spawn(ex, outbound_rx_.wait_ready(), asio::deferred), timer.async_wait(asio::deferred),
                    asio::co_spawn(ex, taken_over_.wait(), asio::deferred),
                    asio::co_spawn(ex, ctx_.shutdown.wait(), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
            rethrow_unless_woken({e_events, e_outbound, e_taken, e_stop}, timer_ec);
        }
    }
}

}  // namespace quenlo::broker::client_handler
