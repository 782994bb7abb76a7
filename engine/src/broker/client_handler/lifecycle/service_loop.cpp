// The connection's service loop: one pass handles what is ready (packets the
// reader queued, messages in the outbound channel), writes what the pass
// produced in one gather write, checks take-over, shutdown and the keep-alive
// deadline, and only then waits, for whichever input comes first.
//
// The wait is one Notify that both channels name (the reader's packets, the
// router's messages), so a message wakes the loop with one post to its strand.
// The rare events (the keep-alive deadline, a take-over, shutdown) are waited
// for by a watchdog beside the loop, which notifies the same latch: racing
// all of them at every wait cost a cancellation and a completion per loser,
// each a hop between the runtime's threads, on the path of every message.
//
// Take-over and shutdown are checked after the ready work of a pass, so what
// a client sent before a take-over is still handled.

#include "broker/client_handler/client_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "codec/normal_disconnect.hpp"
#include "log/log.hpp"
#include "runtime/notify.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "quenlo::broker::client_handler";
// Batch slots a connection keeps while it waits.
constexpr std::size_t kKeptBatch = 8;

// Wakes the loop once the keep-alive deadline has passed, and at a take-over
// or shutdown; ends with either, or when the loop triggers `stop`. Runs on the
// loop's strand, so it reads the keep-alive state the loop moves.
asio::awaitable<void> watchdog(std::shared_ptr<const session::KeepAlive> keep_alive,
                               std::shared_ptr<runtime::Notify> wake, runtime::ShutdownSignal taken_over,
                               runtime::ShutdownSignal shutdown, runtime::ShutdownSignal stop) {
    const time::Clock& clock = time::system_clock();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<time::MonoTime> told;  // the passed deadline the loop was woken for
    for (;;) {
        const auto deadline = keep_alive->deadline();
        // Woken for this deadline and it has not moved: the loop has not got
        // to it yet (a write to a stalled client may hold it); look again
        // later instead of at once.
        timer.expires_at(deadline == told ? clock.mono() + std::chrono::seconds(1)
                                          : deadline + std::chrono::milliseconds(1));
        // One group rather than chained `||`, which adds a coroutine and a
        // group per operator, held for as long as the connection is idle.
        auto ex = co_await asio::this_coro::executor;
        [[maybe_unused]] auto [order, timer_ec, e_taken, e_shutdown, e_stop] =
            co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                             asio::co_spawn(ex, taken_over.wait(), asio::deferred),
                                                             asio::co_spawn(ex, shutdown.wait(), asio::deferred),
                                                             asio::co_spawn(ex, stop.wait(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (stop.is_triggered()) co_return;
        const bool timer_first = order[0] == 0;
        if (timer_first && timer_ec) co_return;  // the runtime is going down
        // The deadline moved while the timer ran: wait for the new one.
        if (timer_first && !keep_alive->expired(clock.mono())) continue;
        told = keep_alive->deadline();
        wake->notify();
        if (!timer_first) co_return;
    }
}

// Ends the watchdog however the loop ends.
struct StopOnExit {
    runtime::ShutdownSignal stop;
    ~StopOnExit() { stop.trigger(); }
};

// While the connection is held back for a slow subscriber, acknowledgements
// of its own deliveries and PINGREQ are still handled; everything else keeps
// its order behind the PUBLISH that waits.
bool overtakes_held_publish(const Result<codec::Packet>& item) {
    return item && (std::holds_alternative<codec::PubackPacket>(*item) ||
                    std::holds_alternative<codec::PubrecPacket>(*item) ||
                    std::holds_alternative<codec::PubcompPacket>(*item) ||
                    std::holds_alternative<codec::PingreqPacket>(*item));
}

}  // namespace

asio::awaitable<std::optional<ClientHandler::LoopEnd>> ClientHandler::serve_packet(Result<codec::Packet>& item) {
    if (!item) {
        // What earlier packets of the pass produced still goes out.
        if (!writer_.empty()) (void)co_await writer_.flush(transport_);
        LoopEnd end;
        if (codec::is_normal_disconnect(item.error())) {
            QLOG_DEBUG(kTarget, "Client disconnected");
        } else {
            end.result = fail(item.error());
        }
        co_return end;
    }
    Handled handled = co_await handle_packet(std::move(*item));
    if (!handled) {
        if (!writer_.empty()) (void)co_await writer_.flush(transport_);
        MqttError error = co_await answer_failure(std::move(handled.error()));
        LoopEnd end;
        end.result = fail(std::move(error));
        co_return end;
    }
    if (writer_.over_threshold()) {
        if (auto w = co_await writer_.flush(transport_); !w) co_return LoopEnd{fail(w.error())};
    }
    co_return std::nullopt;
}

// One pass over what is ready: the end of the connection if the pass came to
// it. A coroutine of its own, so that what handling and writing need lives
// only while there is work, not through a wait that may last for hours.
asio::awaitable<std::optional<ClientHandler::LoopEnd>> ClientHandler::serve_ready(
    PacketChannel::Receiver& events, session::KeepAlive& keep_alive, std::vector<Result<codec::Packet>>& batch) {
    const time::Clock& clock = time::system_clock();
    batch.clear();
    // Held back with a full deferred list: reading pauses until the slow
    // subscribers drain (a bounded wait, see publish/back_pressure.cpp).
    if (deferred_count() < kMaxDeferred) events.try_receive_many(batch, kPacketsPerPass);
    if (!batch.empty()) {
        const auto now = clock.mono();
        keep_alive.on_packet(now);
        keep_alive.on_activity(now);
    }
    while (deferred_count() > 0 && !held_back()) {
        Result<codec::Packet> item = std::move(deferred_[deferred_next_++]);
        if (deferred_next_ == deferred_.size()) {
            deferred_.clear();
            deferred_next_ = 0;
        }
        if (auto end = co_await serve_packet(item)) co_return std::move(*end);
    }
    if (deferred_next_ > deferred_.size() / 2) {  // handled ones never outnumber those waiting
        deferred_.erase(deferred_.begin(), deferred_.begin() + static_cast<std::ptrdiff_t>(deferred_next_));
        deferred_next_ = 0;
    }
    if (deferred_.capacity() > kKeptBatch && deferred_.empty()) deferred_ = {};
    for (auto& item : batch) {
        if ((deferred_count() > 0 || held_back()) && !overtakes_held_publish(item)) {
            deferred_.push_back(std::move(item));
            continue;
        }
        if (auto end = co_await serve_packet(item)) co_return std::move(*end);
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
    // A connection whose reading paused for a slow subscriber is not
    // judged by packets it could not deliver; that wait is bounded.
    if (deferred_count() < kMaxDeferred && keep_alive.expired(clock.mono())) {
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
    auto keep_alive_state = std::make_shared<session::KeepAlive>(std::chrono::seconds(keep_alive_secs_), clock.mono());
    session::KeepAlive& keep_alive = *keep_alive_state;
    auto wake = std::make_shared<runtime::Notify>();
    events.notify_on_send(wake);
    outbound_rx_.notify_on_send(wake);
    bool outbound_muted = false;
    StopOnExit watchdog_stop;
    asio::co_spawn(co_await asio::this_coro::executor,
                   watchdog(keep_alive_state, wake, taken_over_, ctx_.shutdown, watchdog_stop.stop), asio::detached);
    std::vector<Result<codec::Packet>> batch;
    std::optional<asio::steady_timer> hold_timer;  // made when first held back

    for (;;) {
        std::optional<LoopEnd> end = co_await serve_ready(events, keep_alive, batch);
        if (end) co_return std::move(*end);

        // Wait only when nothing is ready.
        const bool reading = deferred_count() < kMaxDeferred;
        const bool holding = held_back();
        if (reading && events.size() > 0) continue;
        if (deferred_count() > 0 && !holding) continue;
        const bool blocked = outbound_blocked();
        if (!blocked && (outbound_rx_.size() > 0 || !pending_.empty() || !replays_.empty())) continue;

        // What a burst needed is not kept through a wait that may last for hours.
        if (batch.capacity() > kKeptBatch) batch = {};
        if (batch_.capacity() > kKeptBatch) batch_ = {};
        writer_.release_idle();

        // Waiting for quota: only an acknowledgement (a packet) can free it,
        // so messages the router queues meanwhile do not wake the loop.
        if (blocked != outbound_muted) {
            outbound_rx_.notify_on_send(blocked ? nullptr : wake);
            outbound_muted = blocked;
        }
        if (holding) {
            // Held back: the slow subscriber's drain and the bound on that
            // wait end it too. Rare, so the race's cost does not matter here.
            if (!hold_timer) hold_timer.emplace(co_await asio::this_coro::executor);
            hold_timer->expires_at(held_since_ + kSlowSubscriberWait + std::chrono::milliseconds(1));
            boost::system::error_code timer_ec;
            auto timer_wait = hold_timer->async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
            co_await (wake->wait() || wait_for_slow_subscriber() || std::move(timer_wait));
        } else {
            co_await wake->wait();
        }
    }
}

}  // namespace quenlo::broker::client_handler
