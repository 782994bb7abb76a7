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

// The packets of one pass of serve_now. A worker thread keeps the few it
// used: a pass may run another connection's pass within it (its light pass's
// subscriber), so each pass takes its own.
class PassBatch {
public:
    PassBatch() {
        if (!kept_.empty()) {
            packets_ = std::move(kept_.back());
            kept_.pop_back();
        }
    }
    ~PassBatch() {
        packets_.clear();
        if (packets_.capacity() <= kKeptPackets && kept_.size() < kKeptBatches) kept_.push_back(std::move(packets_));
    }
    PassBatch(const PassBatch&) = delete;
    PassBatch& operator=(const PassBatch&) = delete;

    std::vector<Result<codec::Packet>>& packets() { return packets_; }

private:
    static constexpr std::size_t kKeptPackets = 8;
    static constexpr std::size_t kKeptBatches = 4;
    static thread_local std::vector<std::vector<Result<codec::Packet>>> kept_;
    std::vector<Result<codec::Packet>> packets_;
};

thread_local std::vector<std::vector<Result<codec::Packet>>> PassBatch::kept_;

}  // namespace

// A packet whose handler answered at once, with room left in the writer,
// needs no coroutine: under load that is nearly every packet of a pass.
// The rest (a wait, the connection's end, a flush) goes on in coroutines of
// their own.
ClientHandler::Now<std::optional<ClientHandler::LoopEnd>> ClientHandler::serve_packet(Result<codec::Packet>& item) {
    if (!item) return input_ended(std::move(item.error()));
    Handled handled = handle_packet(std::move(*item));
    Outcome* outcome = std::get_if<Outcome>(&handled);
    if (outcome && !outcome->ends()) append_reply(*outcome);
    if (!outcome || outcome->ends()) return finish_packet(std::move(handled));
    // The reply is written: what is left is the flush of a full writer.
    if (writer().over_threshold()) return finish_packet(Outcome{});
    return std::optional<LoopEnd>{};
}

asio::awaitable<std::optional<ClientHandler::LoopEnd>> ClientHandler::input_ended(MqttError error) {
    co_return co_await end_of_input(std::move(error));
}

asio::awaitable<std::optional<ClientHandler::LoopEnd>> ClientHandler::finish_packet(Handled handled) {
    Outcome outcome;
    if (Outcome* done = std::get_if<Outcome>(&handled)) {
        outcome = std::move(*done);
    } else {
        outcome = co_await std::get<1>(std::move(handled));
    }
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
    // What a pass without a coroutine left (serve_now): it goes first.
    if (busy_ && busy_->unfinished) {
        auto rest = std::move(*busy_->unfinished);
        busy_->unfinished.reset();
        if (auto end = co_await std::move(rest)) co_return end;
    }
    if (busy_ && !busy_->carried.empty()) {
        batch.swap(busy_->carried);
    } else if (!read_ahead_full()) {
        // Held back with a full read-ahead: reading pauses until the slow
        // subscribers drain (a bounded wait, see publish/back_pressure.cpp).
        if (events) {
            events->try_receive_many(batch, kPacketsPerPass);
        } else {
            read_ready(batch, kPacketsPerPass, read_room());
        }
    }
    if (!batch.empty()) {
        const auto now = clock.mono();
        keep_alive.on_packet(now);
        keep_alive.on_activity(now);
    }
    while (deferred_count() > 0 && !held_back()) {
        Result<codec::Packet> item = busy_->deferred.pop();
        Now<std::optional<LoopEnd>> served = serve_packet(item);
        if (auto* rest = std::get_if<1>(&served)) served = co_await std::move(*rest);
        if (auto& end = std::get<0>(served)) co_return std::move(*end);
    }
    if (busy_) busy_->deferred.shrink(kKeptBatch);
    // A pass that found one packet is light load: the subscribers it wakes
    // may be served by this thread (the turn scheduler). Under load a thread
    // keeps to its own connections, and the others' threads are awake anyway.
    turns::TurnScheduler::pass_begins(batch.size() == 1);
    for (auto& item : batch) {
        if ((deferred_count() > 0 || held_back()) && !overtakes_held_publish(item)) {
            busy().deferred.push(std::move(item));
            continue;
        }
        Now<std::optional<LoopEnd>> served = serve_packet(item);
        if (auto* rest = std::get_if<1>(&served)) served = co_await std::move(*rest);
        if (auto& end = std::get<0>(served)) {
            turns::TurnScheduler::pass_ended();
            co_return std::move(*end);
        }
    }
    // A subscriber this pass woke and this thread serves gets its message out
    // before this connection's own answers go: the PUBACK's write wakes the
    // publisher's peer, and the message would wait behind that wake-up.
    turns::TurnScheduler::pass_handled(home());

    Now<Result<void>> sent = send_outgoing();
    if (auto* rest = std::get_if<1>(&sent)) sent = co_await std::move(*rest);
    if (auto& r = std::get<0>(sent); !r) co_return LoopEnd{fail(r.error())};

    bool farewell = false;
    std::optional<LoopEnd> end = end_after_pass(farewell);
    if (farewell) co_await say_shutting_down();
    co_return end;
}

// The outbound messages that are ready, and everything the pass wrote, out:
// without a wait while the socket takes it all.
ClientHandler::Now<Result<void>> ClientHandler::send_outgoing() {
    const bool had_outbound = outbound_rx_.size() > 0 || has_replays();
    // Read once a pass: a configuration reload changes it.
    outbound_rate_ = ctx_->router->max_outbound_rate();
    Now<Result<void>> drained = drain_outgoing();
    if (auto* rest = std::get_if<1>(&drained)) return send_rest(had_outbound, std::move(*rest));
    if (auto& r = std::get<0>(drained); !r) return std::move(r);
    if (had_outbound) service_->keep_alive.on_activity(ctx_->clock->mono());
    if (!has_output()) return Result<void>{};
    auto all = writer().flush_now(transport_);
    if (!all) return fail(all.error());
    if (*all) return Result<void>{};
    return writer().flush(transport_);
}

asio::awaitable<Result<void>> ClientHandler::send_rest(bool had_outbound, asio::awaitable<Result<void>> draining) {
    if (auto r = co_await std::move(draining); !r) co_return r;
    if (had_outbound) service_->keep_alive.on_activity(ctx_->clock->mono());
    if (!has_output()) co_return Result<void>{};
    co_return co_await writer().flush(transport_);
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
    if (!read_ahead_full() && keep_alive.expired(ctx_->clock->mono())) {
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

void ClientHandler::read_ready(std::vector<Result<codec::Packet>>& batch, std::size_t max, std::size_t room) {
    if (input_ == Input::Drained) input_ = Input::Open;
    // The last read took all the socket had. So does a readiness wait still
    // pending: nothing has arrived since a read last found the socket empty,
    // so a pass woken for outbound messages only decodes what is buffered.
    // (A pass on another thread than the socket's may see the wait end just
    // after this look: the wake then comes again after the pass, and the
    // stream's next wait still reports the bytes no read has taken.)
    bool drained = signals_ && signals_->read_requested.load(std::memory_order_acquire);
    std::size_t taken = 0;
    while (input_ != Input::Ended && batch.size() < max && taken < room) {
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
        taken += publish::ReadAhead::bytes(batch.back());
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

// A turn's passes without a coroutine, for as long as nothing in them has to
// wait: the light load's every turn. A pass that comes to a wait (a handler's,
// a full socket's), to the connection's end or to a busy state hands what is
// left of it to the coroutine's passes (serve, which begins with it) and
// returns none.
std::optional<turns::Served> ClientHandler::serve_now(bool away) {
    if (busy_ && !busy_->idle()) return std::nullopt;
    if (stored_queue_ == StoredQueue::First || input_ == Input::Ended) return std::nullopt;
    const time::Clock& clock = *ctx_->clock;
    PassBatch pass_batch;
    std::vector<Result<codec::Packet>>& batch = pass_batch.packets();
    for (unsigned pass = 0; pass < kPassesPerTurn; ++pass) {
        read_ready(batch, kPacketsPerPass, publish::ReadAhead::kMaxBytes);
        if (!batch.empty()) {
            const auto now = clock.mono();
            service_->keep_alive.on_packet(now);
            service_->keep_alive.on_activity(now);
        }
        turns::TurnScheduler::pass_begins(batch.size() == 1);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!batch[i] || held_back()) {
                carry(batch, i);
                turns::TurnScheduler::pass_ended();
                return std::nullopt;
            }
            Handled handled = handle_packet(std::move(*batch[i]));
            Outcome* outcome = std::get_if<Outcome>(&handled);
            if (outcome && !outcome->ends()) append_reply(*outcome);
            if (!outcome || outcome->ends()) {
                // The coroutine goes on with this pass at once, on this
                // thread: the pass is still the light one it was.
                busy().unfinished.emplace(finish_packet(std::move(handled)));
                carry(batch, i + 1);
                return std::nullopt;
            }
            if (writer().over_threshold()) {
                carry(batch, i + 1);
                turns::TurnScheduler::pass_ended();
                return std::nullopt;
            }
        }
        batch.clear();
        turns::TurnScheduler::pass_handled(home());

        Now<Result<void>> sent = send_outgoing();
        if (auto* rest = std::get_if<1>(&sent)) {
            busy().unfinished.emplace(end_if_failed(std::move(*rest)));
            return std::nullopt;
        }
        if (auto& r = std::get<0>(sent); !r) {
            busy().unfinished.emplace(end_if_failed(std::move(r)));
            return std::nullopt;
        }
        // Take-over, shutdown and a keep-alive that ran out end the
        // connection: the coroutine's pass finds them.
        if (signals_->taken_over.load(std::memory_order_acquire) || ctx_->shutdown.is_triggered() ||
            service_->keep_alive.expired(clock.mono())) {
            return std::nullopt;
        }
        if (held_back() || deferred_count() > 0) return std::nullopt;

        const bool blocked = outbound_blocked();
        if (input_ == Input::Open || (!blocked && (outbound_rx_.size() > 0 || has_pending() || has_replays()))) {
            if (away) return turns::Served::MoreReady;
            continue;
        }
        if (blocked != service_->outbound_muted) {
            outbound_rx_.notify_on_send(blocked ? nullptr : wake());
            service_->outbound_muted = blocked;
        }
        if (input_ != Input::Ended) transport_.notify_when_readable(signals_);
        service_->deadline.arm(service_->keep_alive.deadline(), clock.mono());
        if (paced_until_) arm_for_rate();
        release_busy();
        return turns::Served::Idle;
    }
    return std::nullopt;
}

void ClientHandler::arm_for_rate() {
    const time::MonoTime now = ctx_->clock->mono();
    if (held_by_rate()) service_->deadline.arm_before(*paced_until_, now);
}

// The batch from `from` on, for the coroutine's pass.
void ClientHandler::carry(std::vector<Result<codec::Packet>>& batch, std::size_t from) {
    if (from == batch.size()) return;
    std::vector<Result<codec::Packet>>& carried = busy().carried;
    carried.assign(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                   std::make_move_iterator(batch.end()));
}

asio::awaitable<std::optional<ClientHandler::LoopEnd>> ClientHandler::end_if_failed(Now<Result<void>> step) {
    Result<void> r = co_await finished(std::move(step));
    if (!r) co_return LoopEnd{fail(r.error())};
    co_return std::nullopt;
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
        const bool reading = !read_ahead_full() && input_ != Input::Ended;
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
        if (paced_until_) arm_for_rate();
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
