// The connection's service: one pass handles what is ready (packets that
// have arrived, messages in the outbound channel), writes what the pass
// produced in one gather write, and checks take-over, shutdown and the
// keep-alive deadline. Passes go on while something is ready; then the
// caller waits (client_handler.cpp), for whichever input comes first.
//
// The wait is one Notify that every input names: the socket's readiness (or
// the reader's event channel), the router's messages, the keep-alive timer,
// a take-over and the broker's shutdown. A wake is one post to the
// connection's executor, where racing several waits costs a cancellation and a
// completion per loser, each a hop between the runtime's threads, on the path
// of every message.
//
// Take-over and shutdown are checked after the ready work of a pass, so what
// a client sent before a take-over is still handled.

#include "broker/client_handler/client_handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "broker/client_handler/log_target.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/client_handler/lifecycle/service_state.hpp"
#include "codec/normal_disconnect.hpp"
#include "log/log.hpp"
#include "runtime/notify.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

// Batch slots a connection keeps while it waits.
constexpr std::size_t kKeptBatch = 8;
// Passes in a row a busy connection makes before the others of its thread
// get a turn.
constexpr unsigned kPassesPerTurn = 16;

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

// The ends live in coroutines of their own: a frame with room for them would
// be allocated from the heap for every packet.
asio::awaitable<std::optional<ClientHandler::LoopEnd>> ClientHandler::serve_packet(Result<codec::Packet>& item) {
    if (!item) co_return co_await end_of_input(std::move(item.error()));
    Outcome outcome = co_await handle_packet(std::move(*item));
    append_reply(outcome);
    if (outcome.ends()) co_return co_await end_by_handler(outcome);
    if (writer().over_threshold()) {
        if (auto w = co_await writer().flush(transport_); !w) co_return LoopEnd{fail(w.error())};
    }
    co_return std::nullopt;
}

void ClientHandler::append_reply(Outcome& outcome) {
    if (outcome.ends() || !outcome.packet()) return;
    if (auto r = writer().append(*outcome.packet()); !r) outcome = Outcome::end(std::move(r.error()));
}

asio::awaitable<ClientHandler::LoopEnd> ClientHandler::end_of_input(MqttError error) {
    // What earlier packets of the pass produced still goes out.
    if (has_output()) (void)co_await writer().flush(transport_);
    LoopEnd end;
    if (codec::is_normal_disconnect(error)) {
        QLOG_DEBUG(kTarget, "Client disconnected");
    } else {
        end.result = fail(std::move(error));
    }
    co_return end;
}

asio::awaitable<ClientHandler::LoopEnd> ClientHandler::end_by_handler(Outcome& ending) {
    if (has_output()) (void)co_await writer().flush(transport_);
    MqttError error = co_await answer_end(std::move(ending));
    LoopEnd end;
    end.result = fail(std::move(error));
    co_return end;
}

// One pass over what is ready: the end of the connection if the pass came to
// it. A coroutine of its own, so that what handling and writing need lives
// only while there is work, not through a wait that may last for hours.
asio::awaitable<std::optional<ClientHandler::LoopEnd>> ClientHandler::serve_ready(
    PacketChannel::Receiver* events, std::vector<Result<codec::Packet>>& batch) {
    const time::Clock& clock = *ctx_->clock;
    session::KeepAlive& keep_alive = service_->keep_alive;
    batch.clear();
    // Held back with a full deferred list: reading pauses until the slow
    // subscribers drain (a bounded wait, see publish/back_pressure.cpp).
    if (deferred_count() < kMaxDeferred) {
        if (events) {
            events->try_receive_many(batch, kPacketsPerPass);
        } else {
            read_ready(batch, kPacketsPerPass);
        }
    }
    if (!batch.empty()) {
        const auto now = clock.mono();
        keep_alive.on_packet(now);
        keep_alive.on_activity(now);
    }
    while (deferred_count() > 0 && !held_back()) {
        Busy& b = *busy_;
        Result<codec::Packet> item = std::move(b.deferred[b.deferred_next++]);
        if (b.deferred_next == b.deferred.size()) {
            b.deferred.clear();
            b.deferred_next = 0;
        }
        if (auto end = co_await serve_packet(item)) co_return std::move(*end);
    }
    if (busy_) {
        Busy& b = *busy_;
        if (b.deferred_next > b.deferred.size() / 2) {  // handled ones never outnumber those waiting
            b.deferred.erase(b.deferred.begin(), b.deferred.begin() + static_cast<std::ptrdiff_t>(b.deferred_next));
            b.deferred_next = 0;
        }
        if (b.deferred.capacity() > kKeptBatch && b.deferred.empty()) b.deferred = {};
    }
    // A pass that found one packet is light load: the subscribers it wakes
    // may be served by this thread (the turn scheduler). Under load a thread
    // keeps to its own connections, and the others' threads are awake anyway.
    turns::TurnScheduler::pass_begins(batch.size() == 1);
    for (auto& item : batch) {
        if ((deferred_count() > 0 || held_back()) && !overtakes_held_publish(item)) {
            busy().deferred.push_back(std::move(item));
            continue;
        }
        if (auto end = co_await serve_packet(item)) {
            turns::TurnScheduler::pass_ended();
            co_return std::move(*end);
        }
    }
    // A subscriber this pass woke and this thread serves gets its message out
    // before this connection's own answers go: the PUBACK's write wakes the
    // publisher's peer, and the message would wait behind that wake-up.
    turns::TurnScheduler::pass_handled(home());

    if (auto r = co_await send_outgoing(); !r) co_return LoopEnd{fail(r.error())};

    bool farewell = false;
    std::optional<LoopEnd> end = end_after_pass(farewell);
    if (farewell) co_await say_shutting_down();
    co_return end;
}

// The outbound messages that are ready, and everything the pass wrote, out.
asio::awaitable<Result<void>> ClientHandler::send_outgoing() {
    const bool had_outbound = outbound_rx_.size() > 0 || has_replays();
    if (auto r = co_await drain_outgoing(); !r) co_return r;
    if (had_outbound) service_->keep_alive.on_activity(ctx_->clock->mono());
    if (has_output()) co_return co_await writer().flush(transport_);
    co_return Result<void>{};
}

std::optional<ClientHandler::LoopEnd> ClientHandler::end_after_pass(bool& farewell) {
    if (signals_->taken_over.load(std::memory_order_acquire)) {
        QLOG_INFO(kTarget, "Session taken over by another client");
        return LoopEnd{Result<void>{}, true};
    }
    if (ctx_->shutdown.is_triggered()) {
        QLOG_DEBUG(kTarget, "Shutdown signal received");
        farewell = version_ == codec::ProtocolVersion::V5;
        return LoopEnd{Result<void>{}};
    }
    // A connection whose reading paused for a slow subscriber is not
    // judged by packets it could not deliver; that wait is bounded.
    session::KeepAlive& keep_alive = service_->keep_alive;
    if (deferred_count() < kMaxDeferred && keep_alive.expired(ctx_->clock->mono())) {
        if (keep_alive.inactivity_only()) {
            QLOG_WARN(kTarget, fmt::format("Zombie connection timeout (no keepalive, no data for {}s)",
                                           session::KeepAlive::kInactivityLimit.count()));
            return LoopEnd{fail(MqttError(ErrorKind::Timeout))};
        }
        QLOG_WARN(kTarget, "Keep-alive timeout");
        return LoopEnd{fail(MqttError(ErrorKind::KeepAliveTimeout))};
    }
    return std::nullopt;
}

asio::awaitable<void> ClientHandler::say_shutting_down() {
    (void)co_await transport::packet_io::write_packet(
        transport_, codec::DisconnectPacket{codec::ReasonCode::ServerShuttingDown, {}}, version_);
}

void ClientHandler::read_ready(std::vector<Result<codec::Packet>>& batch, std::size_t max) {
    if (input_ == Input::Drained) input_ = Input::Open;
    // The last read took all the socket had. So does a readiness wait still
    // pending: nothing has arrived since a read last found the socket empty,
    // so a pass woken for outbound messages only decodes what is buffered.
    // (The wait completes on this thread: it cannot fall between this look
    // and the read.)
    bool drained = signals_ && signals_->read_requested.load(std::memory_order_acquire);
    while (input_ != Input::Ended && batch.size() < max) {
        auto packet = transport::packet_io::try_read_packet(transport_, read_buf_, version_,
                                                            ctx_->config->max_packet_size, &drained);
        if (packet && !*packet) {
            input_ = Input::Drained;
            return;
        }
        if (!packet) {
            input_ = Input::Ended;
            batch.push_back(fail(packet.error()));
            break;
        }
        batch.push_back(std::move(**packet));
    }
}

void ClientHandler::start_service(PacketChannel::Receiver* events) {
    const std::shared_ptr<runtime::Notify> wake = this->wake();
    service_.emplace(home().get_executor(), wake, std::chrono::seconds(keep_alive_secs_), *ctx_->clock);
    if (events) events->notify_on_send(wake);
    outbound_rx_.notify_on_send(wake);
    ctx_->shutdown.notify_on_trigger(wake);
    // Reading without waiting needs no room of the connection's own.
    if (!events) read_buf_.release_idle_room();
}

asio::awaitable<std::optional<ClientHandler::LoopEnd>> ClientHandler::service_loop(PacketChannel::Receiver* events,
                                                                                    bool away) {
    const time::Clock& clock = *ctx_->clock;
    unsigned busy_passes = 0;  // passes since the last wait or turn given
    std::vector<Result<codec::Packet>> batch;

    for (;;) {
        std::optional<LoopEnd> end = co_await serve_ready(events, batch);
        if (end) co_return end;

        // Wait only when nothing is ready. With more to do, the loop goes on,
        // but every so many passes lets the other connections of its thread
        // have a turn first: a client that sends without pause would
        // otherwise keep the thread to itself. Not at every pass: a turn
        // costs a post, and short passes are the busiest connections' rule.
        const bool reading = deferred_count() < kMaxDeferred && input_ != Input::Ended;
        const bool holding = held_back();
        const bool blocked = outbound_blocked();
        if ((reading && (events ? events->size() > 0 : input_ == Input::Open)) || (deferred_count() > 0 && !holding) ||
            (!blocked && (outbound_rx_.size() > 0 || has_pending() || has_replays()))) {
            if (away) {
                service_->more_ready = true;
                co_return std::nullopt;
            }
            if (++busy_passes == kPassesPerTurn) {
                busy_passes = 0;
                co_await asio::post(home(), asio::use_awaitable);
            }
            continue;
        }
        busy_passes = 0;

        // Waiting for quota: only an acknowledgement (a packet) can free it,
        // so messages the router queues meanwhile do not wake the connection.
        if (blocked != service_->outbound_muted) {
            outbound_rx_.notify_on_send(blocked ? nullptr : wake());
            service_->outbound_muted = blocked;
        }
        if (reading && !events) transport_.notify_when_readable(signals_);
        service_->deadline.arm(service_->keep_alive.deadline(), clock.mono());
        if (holding) {
            if (away) {
                service_->more_ready = true;
                co_return std::nullopt;
            }
            co_await wait_held_back();
            continue;
        }
        release_busy();
        co_return std::nullopt;
    }
}

}  // namespace quenlo::broker::client_handler
