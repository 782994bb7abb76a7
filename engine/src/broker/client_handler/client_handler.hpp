#pragma once
// One accepted MQTT connection, served from its first byte to its end. The
// broker server builds a ClientHandler for each admitted and handshaken
// connection and launches it on the worker context the connection lives on:
//
//   auto handler = std::make_shared<ClientHandler>(std::move(transport), peer, context);
//   ClientHandler::launch(handler, executor, [](Result<void> r) { if (!r) log(r.error()); });
//   ...
//   ClientHandler::abort(handler);   // the broker's stop, at its deadline
//
// or, in a coroutine that waits for the end: co_await ClientHandler::run(...).
//
// The connection's life (client_handler.cpp):
//   connect phase   read CONNECT and answer it, under one 10 s deadline; the
//                   client identifier's session is taken over (SessionHolds)
//                   before it is restored: an older connection of the
//                   identifier ends, and its clean-up is over, first
//   registration    resource monitor, statistics, router
//   service         passes over what is ready (lifecycle/service_loop.cpp);
//                   between them one wake-up latch named by the socket's
//                   readiness, the outbound channel, the keep-alive timer,
//                   take-over and shutdown
//   clean-up        router, monitor, stored session, will (lifecycle/cleanup.cpp)
// On a plain TCP connection the passes read packets themselves, without
// waiting, and a connection with nothing to do holds no coroutine at all: it
// arms its latch with a callback that starts the next turn of passes, and
// whoever launched it (the broker's connection tracker) keeps it. A turn whose
// passes need no wait makes no coroutine either: the handlers, routing and
// writes return their value at once, and only a real wait (Now<T>) is handed
// to the coroutine's passes. Where and
// when its turns run, and when it moves to another worker thread, is the
// turn scheduler's (turns/turn_scheduler.hpp). Streams that
// cannot say when a read would not wait (TLS, WebSocket) are read by a reader
// coroutine on the same executor, which queues packets in the connection's event
// channel, so a wait that ends for another reason never loses a packet; a
// full event channel pauses reading. Such a connection keeps one coroutine
// for its whole service.
//
// Where each rule lives: the dispatch (dispatch.cpp) is the only switch from
// packet kind to handler, and the only place that turns a handler's ending
// Outcome (outcome.hpp, one type for every handler) into a wire answer.
// connect/, publish/, subscribe/ and lifecycle/ hold the handlers; the rules
// without I/O sit beside them (connect_rules, publish_rules, acknowledgements,
// subscribe_handlers); flow-control bookkeeping is in session/.
//
// Every member belongs to the connection's one running turn: on its own
// worker context, or on the worker thread that woke it (see the turn
// scheduler); the wake-up latch lets one turn run at a time. Other tasks reach the connection
// only through its outbound channel (the router), its take-over signal and
// abort().

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "broker/client_handler/auth_exchange/auth_exchange.hpp"
#include "broker/client_handler/auth_exchange/login_gate.hpp"
#include "broker/client_handler/channel_outbox.hpp"
#include "broker/client_handler/handler_context.hpp"
#include "broker/client_handler/connect/connect_rules.hpp"
#include "broker/client_handler/lifecycle/service_state.hpp"
#include "broker/client_handler/outcome.hpp"
#include "broker/client_handler/publish/acknowledgements.hpp"
#include "broker/client_handler/publish/read_ahead.hpp"
#include "broker/client_handler/subscribe/subscribe_handlers.hpp"
#include "broker/client_handler/turns/turn_scheduler.hpp"
#include "broker/client_handler/wire_writer.hpp"
#include "broker/config/socket_address.hpp"
#include "broker/router/client_outbox.hpp"
#include "broker/router/outgoing_message.hpp"
#include "broker/storage/client_session.hpp"
#include "broker/storage/inflight_message.hpp"
#include "codec/packet.hpp"
#include "codec/sender_properties.hpp"
#include "error/mqtt_error.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/ring.hpp"
#include "runtime/shutdown_signal.hpp"
#include "session/inbound_window.hpp"
#include "session/keep_alive.hpp"
#include "time/clock.hpp"
#include "session/outbound_pace.hpp"
#include "session/outbound_window.hpp"
#include "session/session_holds.hpp"
#include "transport/transport.hpp"
#include "transport/packet_io/read_buffer.hpp"
#include "transport/read_wake.hpp"

namespace boost::asio {
class io_context;
}

namespace quenlo::broker::storage {
class FileBackend;
class MemoryBackend;
}
namespace quenlo::broker::client_handler {

class ClientHandler : public turns::Scheduled {
public:
    // Messages taken from the outbound channel per drain: the channel's
    // hold at once. A fan-in subscriber that took a quarter of it per
    // drain fell behind sixteen publishers, which were then let lag and
    // lost four messages in five.
    static constexpr std::size_t kBatchLimit = 4096;
    // Packets handled per pass before the outbound channel is served again.
    static constexpr std::size_t kPacketsPerPass = 64;
    // How long a publisher waits for a subscriber that drains nothing before
    // that subscriber's overflow goes to its offline queue instead.
    static constexpr std::chrono::seconds kSlowSubscriberWait{10};
    // How long a publisher waits for a subscriber that has fallen behind on
    // QoS 0 copies (channel_outbox.hpp) before that subscriber is marked
    // lagging and its further QoS 0 copies are dropped instead of waited for.
    static constexpr std::chrono::milliseconds kLaggingSubscriberWait{100};
    // QoS 1 and 2 messages in flight to one client at most, however many its
    // Receive Maximum allows: enough to keep its socket busy. Beyond that a
    // message only waits in the client's socket buffers while it holds an
    // entry here; in the channel it costs far less, and a full channel holds
    // its publishers back.
    static constexpr std::uint16_t kMaxOutboundInFlight = 512;

    // `context` is shared by the connections admitted under the same
    // configuration and provider.
    ClientHandler(transport::Transport transport, config::SocketAddress peer,
                  std::shared_ptr<const HandlerContext> context);
    ~ClientHandler();
    ClientHandler(const ClientHandler&) = delete;
    ClientHandler& operator=(const ClientHandler&) = delete;

    // How the connection ended: success for a normal end (DISCONNECT, end of
    // stream, take-over, shutdown), else the error that ended it.
    using Done = std::move_only_function<void(Result<void>)>;

    // Serves the connection to its end on `executor`, then calls `done` there,
    // once its clean-up is over. Returns at once. `executor` must run one
    // piece of work at a time: a strand, or the executor of an io_context
    // that one thread runs (each worker context of a Runtime). The caller
    // keeps `handler` for as long as the connection lives: while it waits,
    // nothing else does.
    static void launch(std::shared_ptr<ClientHandler> handler, boost::asio::any_io_executor executor, Done done);
    // Cuts the connection short: closes its stream, which ends whatever it
    // waits for; `done` follows. From any thread.
    static void abort(const std::shared_ptr<ClientHandler>& handler);
    // launch() in a coroutine that keeps the handler and waits for the end.
    static boost::asio::awaitable<Result<void>> run(std::unique_ptr<ClientHandler> handler);

private:
    using OutboundChannel = runtime::Channel<router::OutgoingMessage>;
    using PacketChannel = runtime::Channel<Result<codec::Packet>>;

    struct LoopEnd {
        Result<void> result;
        bool taken_over = false;
    };

    // client_handler.cpp
    // The connect phase and registration; then the service, in turns of
    // passes; then clean-up and `done`.
    static boost::asio::awaitable<void> open(std::shared_ptr<ClientHandler> self);
    // What the turn scheduler asks of the connection (turns::Scheduled).
    // One turn's passes, on the thread that runs it: concluded at its end.
    boost::asio::awaitable<turns::Served> serve(bool away) override;
    // The same without a coroutine, as far as no wait comes (lifecycle/service_loop.cpp).
    std::optional<turns::Served> serve_now(bool away) override;
    // Moves the parked connection's socket and keep-alive wake to `to`, only
    // with nothing in hand; false when it stays. Either way its readiness
    // must be asked for again.
    bool move_to(boost::asio::io_context& to) override;
    bool stopping() const override;
    runtime::Notify& latch() override { return signals_->wake; }
    void fault(std::shared_ptr<turns::Scheduled> self, const std::exception_ptr& e) override;
    turns::TurnScheduler& turns() override { return turns_; }
    boost::asio::io_context& home() const { return turns_.home(); }
    // Runs `work` on the connection's executor; an exception out of it is a fault.
    static void spawn(std::shared_ptr<ClientHandler> self, boost::asio::awaitable<void> work);
    boost::asio::awaitable<Result<void>> start();
    boost::asio::awaitable<LoopEnd> serve_with_reader();
    // Every end of a connection that was registered: the clean-up, then `done`.
    boost::asio::awaitable<void> conclude(LoopEnd end);
    void report_end(Result<void> outcome);
    static void end_by_fault(std::shared_ptr<ClientHandler> self, const std::exception_ptr& e);
    boost::asio::awaitable<Result<void>> connect_within_deadline();
    boost::asio::awaitable<Result<void>> connect_phase();
    void register_connection();
    // Reads packets into `events` until the stream or the channel ends; an
    // exception other than the task's cancellation is left in `fault`.
    boost::asio::awaitable<void> reader(PacketChannel::Sender events, runtime::ShutdownSignal done,
                                        std::shared_ptr<std::exception_ptr> fault);
    std::string_view client_id() const { return client_id_ ? std::string_view(*client_id_) : std::string_view(); }
    // For log lines: made when needed rather than kept by every connection.
    std::string peer_text() const { return config::format_socket_address(peer_); }

    // A step that may have to wait: its value at once, or the rest of its
    // work, to be awaited. Most packets need no wait, and then no coroutine
    // frame.
    template <typename T>
    using Now = std::variant<T, boost::asio::awaitable<T>>;
    using Handled = Now<Outcome>;
    // The step's value, awaited if it has to be.
    template <typename T>
    static boost::asio::awaitable<T> finished(Now<T> step) {
        if (T* done = std::get_if<0>(&step)) co_return std::move(*done);
        co_return co_await std::get<1>(std::move(step));
    }

    // dispatch.cpp
    // Takes what it needs of `packet` before it returns.
    Handled handle_packet(codec::Packet&& packet);
    // Writes an ending outcome's answer (best effort) and returns its error.
    boost::asio::awaitable<MqttError> answer_end(Outcome end);

    // connect/handle_connect.cpp, connect/session_restore.cpp
    boost::asio::awaitable<Outcome> handle_connect(codec::ConnectPacket connect);
    // The refusal of a connection whose identity does not own the stored session.
    boost::asio::awaitable<std::optional<Outcome>> refuse_other_owner(bool request_problem_information);
    // Holds the client identifier's session: asks the connection that holds
    // it to let go and waits until its clean-up is over. Fails when it does
    // not let go within the connect phase, or when a newer connection of the
    // identifier came meanwhile.
    boost::asio::awaitable<Result<void>> take_session();
    // The next connection of the identifier may have the session (at the end).
    void release_session();
    boost::asio::awaitable<Result<bool>> restore_session(const codec::ConnectPacket& connect);
    boost::asio::awaitable<Result<void>> resume_inflight();

    // auth_exchange/handle_auth.cpp
    // The CONNECT's enhanced authentication to its end: every step, and the
    // AUTH packets of a multi-step exchange, before any CONNACK.
    boost::asio::awaitable<std::expected<auth_exchange::ConnectAuthenticated, Outcome>> authenticate_enhanced_connect(
        const codec::ConnectPacket& connect, std::string method, const std::string& client_id);
    // AUTH on a live connection (re-authentication).
    boost::asio::awaitable<Outcome> handle_auth(codec::AuthPacket auth);

    // publish/handle_publish.cpp
    Handled handle_publish(codec::PublishPacket publish);
    // The steps after the checks: with a provider that has to be awaited, and once allowed.
    boost::asio::awaitable<Outcome> authorize_then_publish(codec::PublishPacket publish);
    Handled publish_allowed(codec::PublishPacket publish);
    boost::asio::awaitable<Outcome> acknowledge_once_stored(codec::QoS qos, std::uint16_t packet_id,
                                                            boost::asio::awaitable<Result<void>> routing);
    // Its steps: false, with `refused` set, when one refuses the message.
    bool check_publish(codec::PublishPacket& publish, Outcome& refused);
    bool admit_publish(codec::PublishPacket& publish, Outcome& refused);
    void refuse_unauthorized(const codec::PublishPacket& publish, Outcome& refused);
    void not_stored(codec::QoS qos, std::uint16_t packet_id, const MqttError& error, Outcome& refused) const;
    // The PUBACK of a routed QoS 1 message, or its refusal.
    void acknowledge(std::uint16_t packet_id, const Result<void>& routed, Outcome& outcome) const;
    Handled receive_qos2(codec::PublishPacket publish);
    boost::asio::awaitable<Outcome> store_received(codec::PublishPacket publish);
    // Fails when a write the message needed failed (it went everywhere else).
    Now<Result<void>> route_publish(codec::PublishPacket publish);
    boost::asio::awaitable<Result<void>> route_retained(codec::PublishPacket publish);
    // Holds the connection back for the slow subscribers a routing found
    // (`slow`; `found` when it was made for the routing).
    void hold_for(router::SlowSubscribers& slow, router::SlowSubscribers& found, bool acknowledged);
    // True while a subscriber this connection published to is past its
    // channel's capacity: further PUBLISH packets wait (publish/back_pressure.cpp).
    bool held_back();
    // A wait for QoS 0 copies ran out: the subscribers that took what it
    // asked of them are waited for anew, the others marked lagging. True
    // while some are waited for.
    bool wait_on_for_draining();
    // How long the present hold may last.
    std::chrono::steady_clock::duration hold_limit() const;
    boost::asio::awaitable<void> wait_for_slow_subscriber();
    // The loop's wait while held back: its wake, the slow subscriber's drain,
    // or the bound on that wait.
    boost::asio::awaitable<void> wait_held_back();

    // publish/outbound_flow.cpp
    Now<Result<void>> drain_outgoing();
    boost::asio::awaitable<Result<void>> drain_rest();
    bool take_outgoing();
    void park_from(std::vector<router::OutgoingMessage>& batch, std::size_t from);
    // Sent (or dropped); or it waits: for Receive Maximum quota, or for the
    // outbound rate's next window (Paced).
    enum class SendOutcome { Sent, NoQuota, Paced };
    static bool waits(SendOutcome s) { return s != SendOutcome::Sent; }
    // What the batch's message `i`, sent, leaves the loop to do: go on, or
    // stop with the rest parked (at the quota, or on a failure).
    enum class BatchStep { Next, AtQuota, Failed };
    BatchStep after_sent(const Result<SendOutcome>& sent, std::size_t i);
    // The batch went out, as far as it could.
    void end_batch();
    boost::asio::awaitable<Result<void>> finish_sending(boost::asio::awaitable<Result<SendOutcome>> sending);
    // `queued_as`: the offline queue's file the message comes from, named in its in-flight record.
    Now<Result<SendOutcome>> send_publish(const router::OutgoingMessage& message,
                                          const std::string* queued_as = nullptr);
    boost::asio::awaitable<Result<SendOutcome>> store_then_send(router::OutgoingMessage message, std::uint16_t id,
                                                                std::optional<std::uint32_t> message_expiry,
                                                                std::optional<std::string> queued_as);
    // A message whose Message Expiry Interval ran out while it waited here is
    // not sent [MQTT-3.3.2-5] (false, logged); one that goes carries what is
    // left of it [MQTT-3.3.2-6], set in `copy`.
    bool expiry_left(const router::OutgoingMessage& message, codec::PublishCopy& copy) const;
    // The in-flight record of a QoS 2 message sent under `id`.
    // `order`: the window entry's (OutboundWindow::Entry::order).
    storage::InflightMessage sent_record(const router::OutgoingMessage& message, std::uint16_t id, std::uint64_t order,
                                         storage::InflightPhase phase) const;
    // The in-memory store, whose records change at once; nullptr without a
    // store or with the file store, whose changes are awaited.
    storage::MemoryBackend* records_now() const;
    static codec::PublishCopy copy_of(const router::OutgoingMessage& message);
    Result<SendOutcome> append_sent(const router::OutgoingMessage& message, std::uint16_t id,
                                    std::optional<std::uint32_t> message_expiry);
    // PUBACK, PUBREC, PUBREL, PUBCOMP: the decision of publish/acknowledgements.hpp, performed.
    Handled handle_ack(publish::AckKind kind, std::uint16_t packet_id);
    // Its steps that wait: routing a released message, the in-flight record, the stored queue.
    boost::asio::awaitable<Outcome> finish_ack(publish::AckDecision decision, std::uint16_t packet_id,
                                               std::optional<codec::PublishPacket> received);
    publish::AckDecision decide_ack(publish::AckKind kind, std::uint16_t packet_id) const;
    // Performs the decision's change to the windows: the QoS 2 message a
    // PUBREL releases, if any.
    std::optional<codec::PublishPacket> apply_to_windows(const publish::AckDecision& decision, std::uint16_t packet_id);
    // The stored queue may hold messages for the quota there is now.
    bool stored_queue_may_give() const;
    // The common acknowledgement (a PUBACK) needs none of these: apart, they
    // keep its frame small.
    boost::asio::awaitable<std::optional<Outcome>> route_released(std::uint16_t packet_id,
                                                                  codec::PublishPacket message);
    boost::asio::awaitable<void> change_record(publish::AckDecision::Record record, std::uint16_t packet_id);
    // The change made at once (the in-memory store): false when it has to be awaited.
    bool change_record_now(publish::AckDecision::Record record, std::uint16_t packet_id);
    storage::InflightMessage awaiting_pubcomp(std::uint16_t packet_id) const;
    // Returns how many messages it took from the stored queue.
    boost::asio::awaitable<std::size_t> deliver_queued();
    // One window of it, from the memory store or the file store: whether the
    // queue may hold more; none when it stops (a failure).
    boost::asio::awaitable<std::optional<bool>> deliver_taken_window(std::size_t window, std::size_t& taken);
    boost::asio::awaitable<std::optional<bool>> deliver_stored_window(storage::FileBackend& files, std::size_t window,
                                                                      std::size_t& taken);
    bool outbound_blocked() const {
        return (has_pending() || stored_queue_ == StoredQueue::First || awaits_quota_) &&
               (!outbound_.has_quota() || held_by_rate());
    }
    // A QoS 1 or 2 message waits for the outbound rate's next window.
    bool held_by_rate() const { return paced_until_ && ctx_->clock->mono() < *paced_until_; }
    // Arms the service's wake for the outbound rate's next window, before its
    // keep-alive deadline, while a message waits for it.
    void arm_for_rate();

    // subscribe/connection_subscriptions.cpp
    subscribe::SubscriptionContext subscription_context();
    boost::asio::awaitable<Outcome> handle_subscribe(codec::SubscribePacket packet);
    boost::asio::awaitable<Outcome> handle_unsubscribe(codec::UnsubscribePacket packet);

    // subscribe/retained_delivery.cpp
    // Sends up to one batch of the retained messages owed to new subscriptions.
    boost::asio::awaitable<Result<void>> serve_replays();
    void take_live(std::vector<router::OutgoingMessage>& out);

    // lifecycle/
    boost::asio::awaitable<Outcome> handle_disconnect(codec::DisconnectPacket disconnect);
    // Names the service's wake to all its inputs; once, before the first pass.
    void start_service(PacketChannel::Receiver* events);
    // Passes until the connection ends (its end) or nothing is ready (none):
    // the wake is then named to every input, and the caller waits for it.
    // `events`: the reader's packets, or null when the passes read themselves.
    // `away`: the turn runs on another worker thread; it makes one pass and
    // sets `service_->more_ready` if there is more to do.
    boost::asio::awaitable<std::optional<LoopEnd>> service_loop(PacketChannel::Receiver* events, bool away = false);
    boost::asio::awaitable<std::optional<LoopEnd>> serve_ready(PacketChannel::Receiver* events,
                                                               std::vector<Result<codec::Packet>>& batch);
    // Reads up to `max` packets without waiting, and no more once they weigh
    // `room` bytes (publish/read_ahead.hpp).
    void read_ready(std::vector<Result<codec::Packet>>& batch, std::size_t max, std::size_t room);
    // Handles one packet of the event channel; the loop's end when it ends the connection.
    Now<std::optional<LoopEnd>> serve_packet(Result<codec::Packet>& item);
    boost::asio::awaitable<std::optional<LoopEnd>> input_ended(MqttError error);
    // The packet's handling to its end: its reply written, or the connection's end.
    boost::asio::awaitable<std::optional<LoopEnd>> finish_packet(Handled handled);
    // serve_now's hand-over: the batch from `from` on, and a step's failure as the loop's end.
    void carry(std::vector<Result<codec::Packet>>& batch, std::size_t from);
    boost::asio::awaitable<std::optional<LoopEnd>> end_if_failed(Now<Result<void>> step);
    // After a pass's packets: the ready outbound messages and all that was
    // written go out.
    Now<Result<void>> send_outgoing();
    boost::asio::awaitable<Result<void>> send_rest(bool had_outbound, boost::asio::awaitable<Result<void>> draining);
    // Writes a handler's reply; an outcome that ends the connection when it cannot.
    void append_reply(Outcome& outcome);
    // What ends the connection once a pass is done (a take-over, the broker's
    // shutdown, a keep-alive that ran out), its log line written; `farewell`
    // when a DISCONNECT is owed first. Plain functions, so that what they
    // need stays out of the frame of every pass.
    std::optional<LoopEnd> end_after_pass(bool& farewell);
    boost::asio::awaitable<void> say_shutting_down();
    // The end a failed read or a handler's ending outcome brings.
    boost::asio::awaitable<LoopEnd> end_of_input(MqttError error);
    boost::asio::awaitable<LoopEnd> end_by_handler(Outcome& ending);
    boost::asio::awaitable<void> cleanup(bool taken_over);
    boost::asio::awaitable<void> publish_will(bool taken_over);
    boost::asio::awaitable<void> park_undelivered();
    // Unacknowledged QoS 1 deliveries, stored in flight to go out again with
    // their identifiers (QoS 2 ones are stored already).
    boost::asio::awaitable<void> store_unacknowledged();
    boost::asio::awaitable<void> requeue(const router::OutgoingMessage& message);

    // ---- the connection
    // The handler itself, for what other tasks ask of it (a take-over).
    std::weak_ptr<ClientHandler> self_;
    // Its own worker context (home): its socket and timers live there, and
    // its turns run there unless another worker thread borrows one. Only a
    // turn changes it (a move); abort() reads it from any thread.
    turns::TurnScheduler turns_;
    Done done_;
    transport::Transport transport_;
    config::SocketAddress peer_;
    std::shared_ptr<const HandlerContext> ctx_;
    transport::packet_io::ReadBuffer read_buf_;
    OutboundChannel::Receiver outbound_rx_;
    // The service loop's wake-up and the take-over flag (channel_outbox.hpp).
    // Made when the connection claims its session.
    std::shared_ptr<ConnectionSignals> signals_;
    // Its claim on the client identifier's session, from CONNECT to the end
    // of the clean-up.
    session::SessionHolds::Claim hold_;
    std::shared_ptr<runtime::Notify> wake() const { return {signals_, &signals_->wake}; }
    // The service's own state between its turns (keep-alive, its timer).
    std::optional<lifecycle::ServiceState> service_;

    // ---- from the CONNECT
    std::optional<std::string> client_id_;
    std::optional<std::string> user_id_;
    codec::ProtocolVersion version_ = codec::ProtocolVersion::V5;
    bool request_problem_information_ = true;
    std::uint16_t keep_alive_secs_ = 60;
    std::optional<std::uint32_t> client_max_packet_size_;
    // Another broker's bridge, and how it is known (connect::bridge_peer):
    // what it publishes came in over a bridge.
    connect::BridgePeer bridge_peer_ = connect::BridgePeer::None;
    // The newest Session Expiry Interval the client gave (CONNECT, then DISCONNECT).
    std::optional<std::uint32_t> session_expiry_;
    // Held apart from the handler (as is the session): most connections have
    // no will, and an idle connection should not carry room for one. The
    // stored session record shares it.
    std::shared_ptr<const codec::WillMessage> will_;
    // Enhanced authentication: the exchange's stage and the login limiter's
    // view of it (held apart: only such connections have them).
    std::unique_ptr<auth_exchange::AuthExchange> auth_exchange_;
    std::unique_ptr<auth_exchange::LoginGate> login_gate_;
    // Who sent its messages, made at its first PUBLISH (only publishers have it).
    std::unique_ptr<codec::SenderStamp> stamp_;
    auth_exchange::AuthExchange& auth_exchange();

    // ---- session and flow control
    // Shared with the store, which keeps the same record.
    std::shared_ptr<const storage::ClientSession> session_;
    session::OutboundWindow<router::OutgoingMessage> outbound_;
    // The outbound rate limit's window (only with a limit set), and until when
    // a QoS 1 or 2 message refused by it waits.
    session::OutboundPace pace_;
    std::optional<time::MonoTime> paced_until_;
    // A message of the file store's queue waits there for that window.
    bool queue_paced_ = false;
    std::uint32_t outbound_rate_ = 0;  // the limit, read at each pass (0: none)
    // QoS 2 messages for this client come through its stored queue
    // (ClientOutbox::stores_exactly_once).
    bool stores_exactly_once_ = false;
    session::InboundQos2Window inbound_;
    session::TopicAliases aliases_;

    // ---- what only a connection with work in hand uses: made by the first
    // pass that needs it, and given back once the connection waits with none
    // of it in use, for a wait may last for hours.
    struct Busy {
        explicit Busy(ClientHandler& handler);
        // Made over for `handler` (a spare, which another connection may have used).
        void serve(ClientHandler& handler);
        // Whom the replay queue's callback serves.
        const ClientHandler* owner = nullptr;
        // Nothing buffered, queued or held: the connection can do without it.
        bool idle() const;

        WireWriter writer;
        // Messages taken from the channel that wait for Receive Maximum quota.
        runtime::Ring<router::OutgoingMessage> pending;
        std::vector<router::OutgoingMessage> batch;
        // Retained messages owed to new subscriptions: sent after what
        // `pending` holds and before what the channel receives after them.
        subscribe::ReplayQueue replays;
        // Back-pressure: the subscribers this connection waits for, since
        // when, and the packets that arrived meanwhile and may not overtake a
        // PUBLISH (bounded: publish/read_ahead.hpp).
        router::SlowSubscribers slow;
        // What each of them had taken when the wait began (see held_back).
        router::TakenCounts slow_taken;
        time::MonoTime held_since{};
        // The wait is for QoS 1 or 2 copies (else for QoS 0 ones only).
        bool hold_acknowledged = false;
        publish::ReadAhead deferred;
        // What a pass without a coroutine (serve_now) left to the next pass
        // of the coroutine: the rest of a packet's handling or of its
        // writes, then the packets it had not handled.
        std::optional<boost::asio::awaitable<std::optional<LoopEnd>>> unfinished;
        std::vector<Result<codec::Packet>> carried;
    };
    std::unique_ptr<Busy> busy_;
    static thread_local std::array<std::unique_ptr<Busy>, 2> spare_busy_;
    // What the spare keeps: batch slots, and bytes of the writer's buffer.
    static constexpr std::size_t kKeptBatch = 8;
    static constexpr std::size_t kKeptWriter = 4096;
    Busy& busy();
    WireWriter& writer() { return busy().writer; }
    // Asked without making the busy state.
    bool has_output() const { return busy_ && !busy_->writer.empty(); }
    bool has_pending() const { return busy_ && !busy_->pending.empty(); }
    bool has_replays() const { return busy_ && !busy_->replays.empty(); }
    std::size_t deferred_count() const { return busy_ ? busy_->deferred.size() : 0; }
    // Reading pauses while what the connection was held back with is at its bound.
    bool read_ahead_full() const { return busy_ && busy_->deferred.full(); }
    // The bytes a pass may read now.
    std::size_t read_room() const { return busy_ ? busy_->deferred.room() : publish::ReadAhead::kMaxBytes; }
    // Before a wait: gives the busy state back, or what a burst grew in it.
    void release_busy();

    // ---- lifetime (router registrations and monitor ids count from 1: 0 is none)
    std::uint64_t registration_ = 0;
    std::uint64_t monitor_id_ = 0;
    enum class Phase : std::uint8_t {
        Connecting,  // before registration: not counted as connected
        Registered,  // counted as connected, served
        Concluding,  // the clean-up has begun: a fault from here on ends the connection at once
        Ended,       // reported, counted out
    };
    Phase phase_ = Phase::Connecting;
    bool normal_disconnect_ = false;
    // What the stored offline queue may hold for this client.
    enum class StoredQueue : std::uint8_t {
        Empty,   // nothing parked there since it was last read to its end
        Behind,  // messages, delivered behind the channel as acknowledgements free quota
        First,   // messages queued before the connection registered, so older than anything
                 // in the channel: the channel waits until the queue is delivered
    };
    StoredQueue stored_queue_ = StoredQueue::Empty;
    // The last take from the channel stopped at a QoS 1 or 2 message for
    // want of quota: it waits there for an acknowledgement, before the
    // stored queue.
    bool awaits_quota_ = false;
    // awaits_quota_ before the last take from the channel.
    bool was_waiting_ = false;
    // How the passes' own reading stands (not used with a reader coroutine).
    enum class Input : std::uint8_t {
        Open,     // the last read may have left more to read
        Drained,  // the last read found nothing more to read
        Ended,    // the stream ended or failed: the loop reads no more
    };
    Input input_ = Input::Open;
};

}  // namespace quenlo::broker::client_handler
