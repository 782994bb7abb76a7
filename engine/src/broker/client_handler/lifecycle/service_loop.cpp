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

}  // namespace

asio::awaitable<ClientHandler::LoopEnd> ClientHandler::service_loop(PacketChannel::Receiver& events) {
    const time::Clock& clock = time::system_clock();
    session::KeepAlive keep_alive(std::chrono::seconds(keep_alive_secs_), clock.mono());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<Result<codec::Packet>> batch;

    for (;;) {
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

        // Wait only when nothing is ready.
        if (events.size() > 0) continue;
        const bool blocked = outbound_blocked();
        if (!blocked && (outbound_rx_.size() > 0 || !pending_.empty() || !replays_.empty())) continue;

        // What a burst needed is not kept through a wait that may last for hours.
        if (batch.capacity() > kKeptBatch) batch = {};
        if (batch_.capacity() > kKeptBatch) batch_ = {};
        writer_.release_idle();

        timer.expires_at(keep_alive.deadline() + std::chrono::milliseconds(1));
        boost::system::error_code timer_ec;
        auto timer_wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
        if (blocked) {
            // Waiting for quota: only an acknowledgement (a packet) can free it.
            co_await (events.wait_ready() || std::move(timer_wait) || taken_over_.wait() || ctx_.shutdown.wait());
        } else {
            co_await (events.wait_ready() || outbound_rx_.wait_ready() || std::move(timer_wait) ||
                      taken_over_.wait() || ctx_.shutdown.wait());
        }
    }
}

}  // namespace quenlo::broker::client_handler
