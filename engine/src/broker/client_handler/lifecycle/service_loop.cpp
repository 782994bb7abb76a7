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

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "codec/normal_disconnect.hpp"
#include "log/log.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "quenlo::broker::client_handler";
// Batch slots a connection keeps while it waits.
constexpr std::size_t kKeptBatch = 8;

// Waits until `rx` has something when `on`; otherwise until cancelled.
template <typename Receiver>
asio::awaitable<void> ready_if(bool on, const Receiver& rx, const runtime::ShutdownSignal& never) {
    if (on) {
        (void)co_await rx.wait_ready();
        co_return;
    }
    co_await never.wait();
}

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

asio::awaitable<ClientHandler::LoopEnd> ClientHandler::service_loop(PacketChannel::Receiver& events) {
    const time::Clock& clock = time::system_clock();
    session::KeepAlive keep_alive(std::chrono::seconds(keep_alive_secs_), clock.mono());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<Result<codec::Packet>> batch;
    std::optional<runtime::ShutdownSignal> never;  // a wait that is switched off; made when first needed

    for (;;) {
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

        const bool had_outbound = outbound_rx_.size() > 0;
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
        const bool holding = held_back();
        const bool reading = deferred_count() < kMaxDeferred;
        if (reading && keep_alive.expired(clock.mono())) {
            if (keep_alive.inactivity_only()) {
                QLOG_WARN(kTarget, fmt::format("Zombie connection timeout (no keepalive, no data for {}s)",
                                               session::KeepAlive::kInactivityLimit.count()));
                co_return LoopEnd{fail(MqttError(ErrorKind::Timeout))};
            }
            QLOG_WARN(kTarget, "Keep-alive timeout");
            co_return LoopEnd{fail(MqttError(ErrorKind::KeepAliveTimeout))};
        }

        // Wait only when nothing is ready.
        if (reading && events.size() > 0) continue;
        if (deferred_count() > 0 && !holding) continue;
        const bool blocked = outbound_blocked();
        if (!blocked && (outbound_rx_.size() > 0 || !pending_.empty())) continue;

        // What a burst needed is not kept through a wait that may last for hours.
        if (batch.capacity() > kKeptBatch) batch = {};
        if (batch_.capacity() > kKeptBatch) batch_ = {};
        writer_.release_idle();

        time::MonoTime deadline = time::MonoTime::max();
        if (reading) deadline = keep_alive.deadline() + std::chrono::milliseconds(1);
        if (holding) deadline = std::min(deadline, held_since_ + kSlowSubscriberWait + std::chrono::milliseconds(1));
        timer.expires_at(deadline);
        boost::system::error_code timer_ec;
        auto timer_wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
        if (holding) {
            // Held back: the slow subscriber's drain, and still the client's
            // acknowledgements (while there is room to defer) and own deliveries.
            if (!never) never.emplace();
            co_await (wait_for_slow_subscriber() || ready_if(reading, events, *never) ||
                      ready_if(!blocked, outbound_rx_, *never) || std::move(timer_wait) || taken_over_.wait() ||
                      ctx_.shutdown.wait());
        } else if (blocked) {
            // Waiting for quota: only an acknowledgement (a packet) can free it.
            co_await (events.wait_ready() || std::move(timer_wait) || taken_over_.wait() || ctx_.shutdown.wait());
        } else {
            co_await (events.wait_ready() || outbound_rx_.wait_ready() || std::move(timer_wait) ||
                      taken_over_.wait() || ctx_.shutdown.wait());
        }
    }
}

}  // namespace quenlo::broker::client_handler
