#include "broker/client_handler/client_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/client_handler/log_target.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/client_handler/channel_outbox.hpp"
#include "broker/client_handler/lifecycle/service_state.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/router/message_router.hpp"
#include "broker/router/parks_settled.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/stats/broker_stats.hpp"
#include "error/display_text_rule.hpp"
#include "log/log.hpp"
#include "runtime/exception_text.hpp"
#include "runtime/detail/task_strand.hpp"
#include "runtime/notify.hpp"
#include "runtime/spawn_now.hpp"
#include "runtime/worker_contexts.hpp"
#include "transport/handshake_deadline.hpp"
#include "transport/packet_io/packet_io.hpp"

#include <stdexcept>

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

// Packets read ahead of the handling; a full queue pauses reading. Bounded in
// bytes too, as the passes' own reading is: a held publisher's packets wait
// here as well (publish/read_ahead.hpp).
constexpr std::size_t kPacketQueue = 256;

std::uint16_t server_receive_maximum(const config::BrokerConfig& c) { return c.server_receive_maximum.value_or(65535); }

}  // namespace

// The outbound channel's sending end is made at registration, for the
// router: the connection keeps only the receiving end.
ClientHandler::ClientHandler(transport::Transport transport, config::SocketAddress peer,
                             std::shared_ptr<const HandlerContext> context)
    : transport_(std::move(transport)),
      peer_(peer),
      ctx_(std::move(context)),
      outbound_rx_(OutboundChannel::create_receiver(ctx_->config->client_channel_capacity,
                                                    channel_bound(ctx_->channel_bytes), kHeldBacklog,
                                                    ctx_->backlog_hold)),
      outbound_(65535, in_flight_bound(ctx_->channel_bytes)),
      inbound_(server_receive_maximum(*ctx_->config)),
      aliases_(ctx_->config->topic_alias_maximum) {}

ClientHandler::Busy::Busy(ClientHandler& handler) { serve(handler); }

void ClientHandler::Busy::serve(ClientHandler& handler) {
    writer.set_stats(handler.ctx_->stats.get());
    writer.set_version(handler.version_);
    if (owner != &handler) {
        owner = &handler;
        replays =
            subscribe::ReplayQueue([&handler](std::vector<router::OutgoingMessage>& out) { handler.take_live(out); });
    }
    held_since = {};
    slow_taken.clear();
    hold_acknowledged = false;
    deferred.set_totals({&handler.ctx_->stats->read_ahead_bytes, &handler.ctx_->stats->read_ahead_peak});
}

bool ClientHandler::Busy::idle() const {
    return writer.empty() && pending.empty() && replays.empty() && slow.empty() && deferred.empty() && !unfinished &&
           carried.empty();
}

// The connections of one worker thread take busy states one after another,
// and one turn's pass may run another's within it (a publisher's and its
// subscriber's): the thread keeps two spares, with the small buffers they
// grew, so that a turn does not make and free one (and its buffers) each time.
thread_local std::array<std::unique_ptr<ClientHandler::Busy>, 2> ClientHandler::spare_busy_;

ClientHandler::Busy& ClientHandler::busy() {
    if (busy_) return *busy_;
    // The one this connection used last, if it is there, needs least made over.
    auto* spare = &spare_busy_[0];
    if (!*spare || (spare_busy_[1] && spare_busy_[1]->owner == this)) spare = &spare_busy_[1];
    if (*spare) {
        busy_ = std::move(*spare);
        busy_->serve(*this);
        return *busy_;
    }
    busy_ = std::make_unique<Busy>(*this);
    return *busy_;
}

void ClientHandler::release_busy() {
    if (!busy_) return;
    if (busy_->idle()) {
        for (auto& spare : spare_busy_) {
            if (spare) continue;
            // What only a burst grows goes; what every turn needs stays.
            if (busy_->batch.capacity() > kKeptBatch) busy_->batch = {};
            busy_->deferred.shrink(kKeptBatch);
            if (busy_->carried.capacity() > kKeptBatch) busy_->carried = {};
            busy_->writer.release_idle(kKeptWriter);
            spare = std::move(busy_);
            return;
        }
        busy_.reset();
        return;
    }
    // Still in use: only what a burst grew goes.
    if (busy_->batch.capacity() > 0) busy_->batch = {};
    busy_->writer.release_idle();
}

auth_exchange::AuthExchange& ClientHandler::auth_exchange() {
    if (!auth_exchange_) auth_exchange_ = std::make_unique<auth_exchange::AuthExchange>();
    return *auth_exchange_;
}

ClientHandler::~ClientHandler() {
    if (client_id_) QLOG_DEBUG(kTarget, fmt::format("Client handler dropped for {}", *client_id_));
    release_session();
    if (phase_ == Phase::Registered || phase_ == Phase::Concluding) ctx_->stats->on_client_disconnected();
    transport_.close();
}

void ClientHandler::launch(std::shared_ptr<ClientHandler> handler, asio::any_io_executor executor, Done done) {
    asio::io_context* home = runtime::detail::io_context_of(executor);
    if (!home) throw std::invalid_argument("a connection runs on an io_context's executor");
    handler->turns_.set_home(*home);
    handler->done_ = std::move(done);
    handler->self_ = handler;
    auto first = open(handler);
    spawn(std::move(handler), std::move(first));
}

void ClientHandler::abort(const std::shared_ptr<ClientHandler>& handler) {
    // A connection moving home meanwhile (a move) is cut all the same: its
    // descriptor stays the same, and a stopping broker moves none.
    asio::post(handler->home().get_executor(), [handler] {
        // A turn may be running on another worker thread (a borrowed one):
        // the stream is cut, and closed by whoever ends the connection.
        if (handler->transport_.waits_for_readiness()) {
            handler->transport_.cut();
        } else {
            handler->transport_.close();
        }
        if (handler->signals_) handler->signals_->wake.notify();
    });
}

asio::awaitable<Result<void>> ClientHandler::run(std::unique_ptr<ClientHandler> handler) {
    struct Ended {
        runtime::ShutdownSignal ended;
        Result<void> result;
    };
    auto outcome = std::make_shared<Ended>();
    std::shared_ptr<ClientHandler> held(std::move(handler));
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    launch(held, executor, [outcome](Result<void> r) {
        outcome->result = std::move(r);
        outcome->ended.trigger();
    });
    co_await outcome->ended.wait();
    co_return std::move(outcome->result);
}

// The connection's first turn. Each phase is a coroutine of its own: what one
// needs is not kept while the next one runs.
asio::awaitable<void> ClientHandler::open(std::shared_ptr<ClientHandler> self) {
    if (Result<void> started = co_await self->start(); !started) {
        // Registered already (a failed hand-over of the stored queue): it
        // ends as any registered connection does.
        if (self->phase_ == Phase::Registered) {
            const bool taken_over = self->signals_->taken_over.load(std::memory_order_acquire);
            co_await self->conclude(LoopEnd{std::move(started), taken_over});
            co_return;
        }
        self->transport_.close();
        self->report_end(std::move(started));
        co_return;
    }
    if (!self->transport_.waits_for_readiness()) {
        LoopEnd end = co_await self->serve_with_reader();
        co_await self->conclude(std::move(end));
        co_return;
    }
    self->start_service(nullptr);
    co_await turns::TurnScheduler::run(std::move(self), false);
}

// One turn's passes, on the thread the scheduler runs it on; the end of the
// connection concludes it there.
asio::awaitable<turns::Served> ClientHandler::serve(bool away) {
    std::optional<LoopEnd> end = co_await service_loop(nullptr, away);
    if (end) {
        co_await conclude(std::move(*end));
        co_return turns::Served::Ended;
    }
    if (service_->more_ready) {
        service_->more_ready = false;
        co_return turns::Served::MoreReady;
    }
    co_return turns::Served::Idle;
}

// Only with nothing in hand: what a turn holds was made for the thread it
// leaves. The stream refuses unless it is plain TCP.
bool ClientHandler::move_to(asio::io_context& to) {
    if (busy_) return false;
    if (!transport_.move_to(to, *signals_)) return false;
    service_->deadline.move_to(to.get_executor());
    return true;
}

bool ClientHandler::stopping() const { return ctx_->shutdown.is_triggered(); }

void ClientHandler::fault(std::shared_ptr<turns::Scheduled> self, const std::exception_ptr& e) {
    end_by_fault(std::static_pointer_cast<ClientHandler>(std::move(self)), e);
}

void ClientHandler::spawn(std::shared_ptr<ClientHandler> self, asio::awaitable<void> work) {
    asio::io_context& io = self->home();
    runtime::spawn_now(io, std::move(work), [self = std::move(self)](const std::exception_ptr& e) mutable {
        if (e) end_by_fault(std::move(self), e);
    });
}

// Nothing a turn runs throws on purpose: an exception is a fault, which ends
// the connection. A registered one still leaves the router, the monitor and
// its session as any other end does, and its will goes out; only a fault in
// that clean-up itself ends it at once.
void ClientHandler::end_by_fault(std::shared_ptr<ClientHandler> self, const std::exception_ptr& e) {
    const std::string what = runtime::exception_text(e);
    QLOG_ERROR(kTarget, "Task failed", {{"error", what}});
    self->transport_.close();
    Result<void> result = fail(MqttError::invalid_state(what));
    if (!self->signals_ || self->phase_ != Phase::Registered) {
        self->report_end(std::move(result));
        return;
    }
    const bool taken_over = self->signals_->taken_over.load(std::memory_order_acquire);
    auto work = self->conclude(LoopEnd{std::move(result), taken_over});
    spawn(std::move(self), std::move(work));
}

asio::awaitable<Result<void>> ClientHandler::start() {
    QLOG_DEBUG(kTarget, fmt::format("Client handler started for {} ({})", peer_text(), transport_.kind_name()));
    QLOG_TRACE(kTarget,
               fmt::format("Waiting for CONNECT packet with {}s timeout",
                           std::chrono::duration_cast<std::chrono::seconds>(ctx_->connect_timeout).count()));

    Result<void> connected = co_await connect_within_deadline();
    if (!connected) co_return fail(connected.error());

    QLOG_INFO(kTarget, fmt::format("Client {} connected from {} ({})", client_id(), peer_text(), transport_.kind_name()));
    if (transport_.kind() == transport::TransportKind::Tls && transport_.has_verified_client_certificate()) {
        QLOG_DEBUG(kTarget, fmt::format("Client certificate: {}", "Client certificate provided"));
    }
    register_connection();
    if (stored_queue_ != StoredQueue::Empty) {
        // A resumed session's offline queue goes out before anything the
        // channel gets from now on. It holds what was published while the
        // client was away, what was routed to its restored subscriptions until
        // just now, and what a connection taken over just now had not
        // delivered. A message that routing queued a moment ago may still be
        // on its way to the file store: the queue is read once it is there.
        co_await router::settled(ctx_->router->parks_in_flight(), *client_id_);
        stored_queue_ = StoredQueue::First;
        if (const std::size_t taken = co_await deliver_queued(); taken > 0) {
            QLOG_INFO("quenlo::broker::client_handler::connect",
                      fmt::format("Delivering {} queued messages to {}", taken, *client_id_));
        }
        if (auto r = co_await writer().flush(transport_); !r) co_return fail(r.error());
    }
    co_return Result<void>{};
}

asio::awaitable<ClientHandler::LoopEnd> ClientHandler::serve_with_reader() {
    // The reader runs on the connection's executor beside the service loop.
    PacketChannel::ByteBound bound;
    bound.weigh = &publish::ReadAhead::bytes;
    bound.limit = publish::ReadAhead::kMaxBytes;
    auto [events_tx, events_rx] = PacketChannel::create(kPacketQueue, std::move(bound));
    runtime::ShutdownSignal reader_done;
    auto reader_fault = std::make_shared<std::exception_ptr>();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, reader(std::move(events_tx), reader_done, reader_fault), asio::detached);
    start_service(&events_rx);
    std::optional<LoopEnd> end;
    while (!(end = co_await service_loop(&events_rx))) co_await signals_->wake.wait();
    // Stop the reader: no more packets are taken, and the stream is closed.
    events_rx.close();
    transport_.close();
    co_await reader_done.wait();
    // A fault of the reader is the connection's: it ends as any fault does.
    if (*reader_fault) std::rethrow_exception(*reader_fault);
    co_return std::move(*end);
}

asio::awaitable<void> ClientHandler::conclude(LoopEnd end) {
    phase_ = Phase::Concluding;
    transport_.close();
    // A take-over cuts the stream: whatever failed on it then is no fault of the client's.
    if (signals_->taken_over.load(std::memory_order_acquire) && !end.taken_over) end = LoopEnd{Result<void>{}, true};
    co_await cleanup(end.taken_over);
    QLOG_INFO(kTarget, fmt::format("Client {} disconnected", client_id()));
    report_end(std::move(end.result));
}

void ClientHandler::report_end(Result<void> outcome) {
    // Counted out before the caller hears of the end, which may be before
    // the handler is gone.
    if (phase_ == Phase::Registered || phase_ == Phase::Concluding) ctx_->stats->on_client_disconnected();
    phase_ = Phase::Ended;
    service_.reset();
    release_session();
    Done done = std::move(done_);
    if (done) done(std::move(outcome));
}

// The whole connect phase, authentication and session included, runs under
// one deadline: when it passes, the transport is closed, so whatever the phase
// waits for on the wire fails at once.
asio::awaitable<Result<void>> ClientHandler::connect_within_deadline() {
    const transport::HandshakeDeadline deadline(co_await asio::this_coro::executor, ctx_->connect_timeout,
                                                [this] { transport_.close(); });
    Result<void> r = co_await connect_phase();
    if (deadline.expired()) {
        QLOG_WARN(kTarget, fmt::format("Connect timeout from {}", peer_text()));
        co_return fail(MqttError(ErrorKind::Timeout));
    }
    if (!r) {
        const MqttError& e = r.error();
        if (display_says_connection_closed(e)) {
            QLOG_INFO(kTarget, fmt::format("Client disconnected during connect phase: {}", e.to_string()));
            QLOG_DEBUG(kTarget, fmt::format("Connection closed error details: {}", e.debug_string()));
        } else {
            QLOG_WARN(kTarget, fmt::format("Connect error: {}", e.to_string()));
            QLOG_DEBUG(kTarget, fmt::format("Connect error details: {}", e.debug_string()));
        }
        co_return fail(e);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ClientHandler::connect_phase() {
    auto first = co_await transport::packet_io::read_packet(transport_, read_buf_, codec::ProtocolVersion::V5,
                                                            ctx_->config->max_packet_size);
    if (!first) co_return fail(first.error());
    auto* connect = std::get_if<codec::ConnectPacket>(&*first);
    if (!connect) co_return fail(MqttError::protocol("Expected CONNECT packet"));
    Outcome outcome = co_await handle_connect(std::move(*connect));
    if (outcome.ends()) {
        MqttError error = co_await answer_end(std::move(outcome));
        co_return fail(std::move(error));
    }
    co_return Result<void>{};
}

void ClientHandler::register_connection() {
    monitor_id_ = ctx_->monitor->register_connection(*client_id_, peer_);
    ctx_->stats->on_client_connected();
    phase_ = Phase::Registered;
    auto outbox = std::make_shared<ChannelOutbox>(outbound_rx_.sender(), signals_);
    outbox->set_bridge_peer(bridge_peer_ != connect::BridgePeer::None, bridge_peer_ == connect::BridgePeer::Declared);
    stores_exactly_once_ = session_ && session_expiry_ != 0u && ctx_->storage && ctx_->storage->file();
    outbox->set_stores_exactly_once(stores_exactly_once_);
    outbound_rate_ = ctx_->router->max_outbound_rate();
    registration_ = ctx_->router->register_client(*client_id_, std::move(outbox));
}

asio::awaitable<void> ClientHandler::reader(PacketChannel::Sender events, runtime::ShutdownSignal done,
                                            std::shared_ptr<std::exception_ptr> fault) {
    const auto max_packet_size = ctx_->config->max_packet_size;
    try {
        for (;;) {
            auto packet = co_await transport::packet_io::read_packet(transport_, read_buf_, version_, max_packet_size);
            const bool last = !packet;
            if (!co_await events.send(std::move(packet)) || last) break;
        }
    } catch (const boost::system::system_error& e) {
        // Cancelled with the task: the service loop is gone as well.
        if (e.code() != asio::error::operation_aborted) *fault = std::current_exception();
    } catch (...) {
        *fault = std::current_exception();
    }
    done.trigger();
}

}  // namespace quenlo::broker::client_handler
