// Messages to the client: the outbound channel drained in batches, QoS 0
// straight into the wire writer, QoS 1 and 2 through the client's Receive
// Maximum and the bound on the bytes in flight (ChannelBytes::limit), and the
// acknowledgements of both directions, whose rules are in
// publish/acknowledgements.hpp.
//
// Order is the channel's: QoS 1 and 2 messages are taken from it only as far
// as the quota goes, so once the quota is used up the next of them and
// everything after it stay in the channel until an acknowledgement frees
// quota, the channel fills and the connections publishing to this client are
// held back (publish/back_pressure.cpp). A message that still finds no quota
// (one taken while something else used it up) waits in `pending` with what
// follows it. Nothing already taken from the channel is
// dropped. A client that comes back to an offline queue gets the queue
// first: what it holds is older than anything the channel receives after
// the connection registered, so the channel waits until the queue is out.
//
// A message larger than the client's Maximum Packet Size is dropped before
// it takes a packet identifier, so it uses no quota [MQTT-3.1.2-25].

#include "broker/client_handler/client_handler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "broker/client_handler/log_target.hpp"
#include "broker/router/message_router.hpp"
#include "broker/storage/broker_storage.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

void log_too_large(std::size_t size, std::uint32_t max) {
    QLOG_DEBUG(kPublishTarget, "Discarding PUBLISH exceeding client Maximum Packet Size",
               {{"packet_size", std::to_string(size)}, {"max_packet_size", std::to_string(max)}});
}

// A message waits for quota: the client has Receive Maximum messages in flight.
void log_held_for_quota(const std::optional<std::string>& client_id,
                        const session::OutboundWindow<router::OutgoingMessage>& window) {
    QLOG_DEBUG(kPublishTarget, "Message queued due to receive maximum limit",
               {{"client_id", client_id.value_or(std::string())},
                {"inflight", std::to_string(window.size())},
                {"max", std::to_string(window.receive_maximum())}});
}

bool acknowledged(const router::OutgoingMessage& message) { return message.qos != codec::QoS::AtMostOnce; }

void log_released(std::string_view text, std::uint16_t packet_id, std::size_t inflight) {
    QLOG_TRACE(kPublishTarget, std::string(text),
               {{"packet_id", std::to_string(packet_id)}, {"inflight", std::to_string(inflight)}});
}

// The record a RemoveSent or RemoveReceived decision removes.
storage::InflightDirection removed_direction(publish::AckDecision::Record record) {
    return record == publish::AckDecision::Record::RemoveSent ? storage::InflightDirection::Outbound
                                                              : storage::InflightDirection::Inbound;
}

// The PUBREL or PUBCOMP the decision answers with, if any.
Outcome reply_of(publish::AckDecision& decision) {
    if (decision.reply) return Outcome::reply(std::move(*decision.reply));
    return Outcome{};
}

}  // namespace

// Messages taken from the channel go out without a wait unless one needs
// it (a QoS 2 message's in-flight record in the file store) or the writer
// fills: then what is left of the batch waits with the pending ones, for
// drain_rest.
ClientHandler::Now<Result<void>> ClientHandler::drain_outgoing() {
    if (has_pending() || has_replays() || stored_queue_ == StoredQueue::First || queue_paced_ ||
        (stores_exactly_once_ && signals_->stored_for_it.load(std::memory_order_relaxed)))
        return drain_rest();
    if (!take_outgoing()) return Result<void>{};
    std::vector<router::OutgoingMessage>& batch = busy_->batch;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Now<Result<SendOutcome>> sent = send_publish(batch[i]);
        if (!std::holds_alternative<Result<SendOutcome>>(sent)) {
            park_from(batch, i + 1);
            return finish_sending(std::get<1>(std::move(sent)));
        }
        const Result<SendOutcome>& done = std::get<Result<SendOutcome>>(sent);
        const BatchStep step = after_sent(done, i);
        if (step == BatchStep::Failed) return fail(done.error());
        if (step == BatchStep::AtQuota) break;
        // A full writer goes out at once when the socket takes it all; else
        // the rest waits for the socket with the pending messages.
        if (writer().over_threshold() && i + 1 < batch.size()) {
            auto all = writer().flush_now(transport_);
            if (!all) {
                park_from(batch, i + 1);
                return fail(all.error());
            }
            if (!*all) {
                park_from(batch, i + 1);
                return drain_rest();
            }
        }
    }
    end_batch();
    return Result<void>{};
}

// A failure ends the connection: what was not sent yet is parked with it.
ClientHandler::BatchStep ClientHandler::after_sent(const Result<SendOutcome>& sent, std::size_t i) {
    std::vector<router::OutgoingMessage>& batch = busy_->batch;
    if (!sent) {
        park_from(batch, i + 1);
        return BatchStep::Failed;
    }
    if (waits(*sent)) {
        if (*sent == SendOutcome::NoQuota) log_held_for_quota(client_id_, outbound_);
        park_from(batch, i);
        return BatchStep::AtQuota;
    }
    return BatchStep::Next;
}

void ClientHandler::end_batch() {
    busy_->batch.clear();
    if (awaits_quota_ && !was_waiting_) log_held_for_quota(client_id_, outbound_);
}

// The batch from `from` on waits in `pending`, in order.
void ClientHandler::park_from(std::vector<router::OutgoingMessage>& batch, std::size_t from) {
    for (std::size_t j = from; j < batch.size(); ++j) busy_->pending.push_back(std::move(batch[j]));
    batch.clear();
}

asio::awaitable<Result<void>> ClientHandler::finish_sending(asio::awaitable<Result<SendOutcome>> sending) {
    if (auto sent = co_await std::move(sending); !sent) co_return fail(sent.error());
    co_return co_await drain_rest();
}

// Takes what the channel holds, as far as the quota goes, into the busy
// state's batch: false when the channel holds nothing.
bool ClientHandler::take_outgoing() {
    // A full channel means the router may have parked messages in storage:
    // full by count, or a send refused for its bytes. The channel is looked
    // at before taking from it: one batch holds fewer messages than a full
    // channel when the capacity is above kBatchLimit.
    const bool refused = outbound_rx_.take_refused();
    const std::size_t queued = outbound_rx_.size();
    // What is parked now waits behind the channel; a queue older than the channel stays first.
    if (ctx_->storage && refused && stored_queue_ == StoredQueue::Empty) stored_queue_ = StoredQueue::Behind;
    was_waiting_ = awaits_quota_;
    if (queued == 0) return false;
    std::vector<router::OutgoingMessage>& batch = busy().batch;
    batch.clear();
    const bool was_full = queued >= outbound_rx_.capacity();
    // QoS 1 and 2 messages are taken only as far as the quota goes: the
    // rest wait in the channel, where they hold their publishers back,
    // rather than in `pending`, where nothing counts them.
    const std::size_t quota = outbound_.free_quota();
    const std::size_t taken = outbound_rx_.try_receive_many(batch, kBatchLimit, quota, &acknowledged);
    awaits_quota_ = taken < kBatchLimit && outbound_rx_.size() > 0;
    if (ctx_->storage && was_full && taken > 0 && stored_queue_ == StoredQueue::Empty)
        stored_queue_ = StoredQueue::Behind;
    return true;
}

// The drain in full: pending messages, replays and the stored queue before the channel.
asio::awaitable<Result<void>> ClientHandler::drain_rest() {
    if (writer().over_threshold()) {
        if (auto w = co_await writer().flush(transport_); !w) co_return w;
    }
    if (has_pending()) {
        runtime::Ring<router::OutgoingMessage>& pending = busy_->pending;
        while (!pending.empty()) {
            // Only a QoS 2 message's record in the file store waits: the others make no frame.
            Now<Result<SendOutcome>> step = send_publish(pending.front());
            if (auto* wait = std::get_if<1>(&step)) step = co_await std::move(*wait);
            Result<SendOutcome>& sent = std::get<0>(step);
            if (!sent) co_return fail(sent.error());
            if (waits(*sent)) co_return Result<void>{};
            pending.pop_front();
            if (writer().over_threshold()) {
                if (auto w = co_await writer().flush(transport_); !w) co_return w;
            }
        }
    }
    // Retained messages owed to new subscriptions go before what the channel received after them.
    if (has_replays()) {
        if (auto r = co_await serve_replays(); !r) co_return r;
        if (has_replays() || has_pending()) co_return Result<void>{};
    }
    // A backlog from before the connection registered goes before the channel.
    if (stored_queue_ == StoredQueue::First) {
        co_await deliver_queued();
        if (stored_queue_ == StoredQueue::First) co_return Result<void>{};
    }
    if (take_outgoing()) {
        std::vector<router::OutgoingMessage>& batch = busy_->batch;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Only a QoS 2 message's record in the file store waits: the others make no frame.
            Now<Result<SendOutcome>> step = send_publish(batch[i]);
            if (auto* wait = std::get_if<1>(&step)) step = co_await std::move(*wait);
            const Result<SendOutcome>& sent = std::get<0>(step);
            const BatchStep next = after_sent(sent, i);
            if (next == BatchStep::Failed) co_return fail(sent.error());
            if (next == BatchStep::AtQuota) break;
            if (writer().over_threshold()) {
                if (auto w = co_await writer().flush(transport_); !w) {
                    park_from(batch, i + 1);
                    co_return w;
                }
            }
        }
        end_batch();
    }
    // What the router wrote for the client to its queue (QoS 2 of a session
    // kept on disk) goes from there, behind the channel; so does what stayed
    // there for the outbound rate's next window, which no acknowledgement
    // may come to reach.
    const bool stored_now = stores_exactly_once_ && signals_->stored_for_it.exchange(false, std::memory_order_acq_rel);
    if (stored_now || (queue_paced_ && !held_by_rate())) {
        if (stored_queue_ == StoredQueue::Empty) stored_queue_ = StoredQueue::Behind;
        if (stored_queue_may_give()) co_await deliver_queued();
    }
    co_return Result<void>{};
}

// A QoS 0 or 1 message, or a QoS 2 one without a file backend, goes into the
// writer at once; a QoS 2 message's in-flight record is written first.
ClientHandler::Now<Result<ClientHandler::SendOutcome>> ClientHandler::send_publish(
    const router::OutgoingMessage& message, const std::string* queued_as) {
    // Encoded from the shared body: a copy of the PUBLISH per subscriber
    // would cost its property list and a count on each of its byte runs.
    codec::PublishCopy copy = copy_of(message);
    if (message.body->expires() && !expiry_left(message, copy)) return SendOutcome::Sent;
    // Over the outbound rate a QoS 0 message is dropped, a QoS 1 or 2 one waits (session/outbound_pace.hpp).
    const std::uint32_t rate = outbound_rate_;
    if (message.qos == codec::QoS::AtMostOnce) {
        if (rate != 0 && !pace_.admit(ctx_->clock->mono(), rate)) return SendOutcome::Sent;
        auto r = writer().append_publish(copy, client_max_packet_size_);
        if (!r) return fail(r.error());
        if (*r == WireWriter::PublishOutcome::TooLarge) {
            auto size = codec::publish_sizes(copy, version_);
            log_too_large(size ? size->packet : 0, *client_max_packet_size_);
        }
        return SendOutcome::Sent;
    }

    if (client_max_packet_size_) {
        copy.packet_id = 1;  // any identifier: it is two bytes whatever its value
        auto size = codec::publish_sizes(copy, version_);
        if (!size) return fail(size.error());
        if (size->packet > *client_max_packet_size_) {
            log_too_large(size->packet, *client_max_packet_size_);
            return SendOutcome::Sent;
        }
    }
    if (!outbound_.has_quota()) return SendOutcome::NoQuota;
    if (rate != 0) {
        if (!pace_.admit(ctx_->clock->mono(), rate)) {
            paced_until_ = pace_.resume_at();
            return SendOutcome::Paced;
        }
        paced_until_.reset();
    }
    // A client slow to acknowledge keeps what it was sent for a while: the
    // window keeps few read blocks alive through it (in_flight_bound).
    std::optional<std::uint16_t> id = outbound_.open(message, message.qos);
    if (!id) return SendOutcome::NoQuota;
    if (message.qos == codec::QoS::ExactlyOnce && ctx_->storage) {
        storage::MemoryBackend* records = records_now();
        std::optional<std::string> from = queued_as ? std::optional<std::string>(*queued_as) : std::nullopt;
        if (!records) return store_then_send(message, *id, copy.message_expiry, std::move(from));
        records->store_inflight(sent_record(message, *id, outbound_.last_order(), storage::InflightPhase::AwaitingPubrec));
    }
    return append_sent(message, *id, copy.message_expiry);
}

bool ClientHandler::expiry_left(const router::OutgoingMessage& message, codec::PublishCopy& copy) const {
    copy.message_expiry = message.body->interval_left(ctx_->router->wall_now());
    if (copy.message_expiry) return true;
    QLOG_DEBUG(kPublishTarget, "Discarding PUBLISH whose Message Expiry Interval has passed",
               {{"client_id", client_id_.value_or(std::string())}, {"topic", message.body->topic.str()}});
    return false;
}

asio::awaitable<Result<ClientHandler::SendOutcome>> ClientHandler::store_then_send(
    router::OutgoingMessage message, std::uint16_t id, std::optional<std::uint32_t> message_expiry,
    std::optional<std::string> queued_as) {
    storage::InflightMessage record =
        sent_record(message, id, outbound_.find(id)->order, storage::InflightPhase::AwaitingPubrec);
    record.queued_as = std::move(queued_as);
    auto stored = co_await ctx_->storage->store_inflight(std::move(record));
    if (!stored) {
        QLOG_DEBUG(kPublishTarget,
                   fmt::format("failed to persist outbound inflight {}: {}", id, stored.error().to_string()));
    }
    co_return append_sent(message, id, message_expiry);
}

storage::InflightMessage ClientHandler::sent_record(const router::OutgoingMessage& message, std::uint16_t id,
                                                    std::uint64_t order, storage::InflightPhase phase) const {
    codec::PublishPacket publish = message.to_publish(&ctx_->router->wall_clock());
    publish.packet_id = id;
    storage::InflightMessage record =
        storage::InflightMessage::from_publish(publish, *client_id_, storage::InflightDirection::Outbound, phase);
    record.send_order = order;
    return record;
}

storage::MemoryBackend* ClientHandler::records_now() const {
    return ctx_->storage ? ctx_->storage->memory() : nullptr;
}

codec::PublishCopy ClientHandler::copy_of(const router::OutgoingMessage& message) {
    return codec::PublishCopy{*message.body,  message.qos,
                              message.retain, message.sent_as.has_value() && message.qos != codec::QoS::AtMostOnce,
                              std::nullopt,   message.subscription_id};
}

// A QoS 1 or 2 message with its identifier, into the writer.
Result<ClientHandler::SendOutcome> ClientHandler::append_sent(const router::OutgoingMessage& message,
                                                              std::uint16_t id,
                                                              std::optional<std::uint32_t> message_expiry) {
    if (log::enabled(log::Level::Debug, kPublishTarget)) {
        QLOG_DEBUG(kPublishTarget, "Sending PUBLISH to client",
                   {{"topic", message.body->topic.str()},
                    {"qos", std::to_string(codec::qos_value(message.qos))},
                    {"retain", message.retain ? "true" : "false"},
                    {"payload_len", std::to_string(message.body->payload.size())},
                    {"packet_id", std::to_string(id)}});
    }
    codec::PublishCopy copy = copy_of(message);
    copy.packet_id = id;
    copy.message_expiry = message_expiry;
    auto r = writer().append_publish(copy, std::nullopt);
    if (!r) return fail(r.error());
    return SendOutcome::Sent;
}

// The common acknowledgement (a PUBACK that releases its message) changes
// the window and nothing else: it is handled without a wait, and so without
// a coroutine frame. So are a PUBREC and a PUBCOMP whose record the
// in-memory store changes.
ClientHandler::Handled ClientHandler::handle_ack(publish::AckKind kind, std::uint16_t packet_id) {
    publish::AckDecision decision = decide_ack(kind, packet_id);
    std::optional<codec::PublishPacket> received = apply_to_windows(decision, packet_id);
    if (!received && decision.record != publish::AckDecision::Record::Keep &&
        change_record_now(decision.record, packet_id)) {
        decision.record = publish::AckDecision::Record::Keep;
    }
    const bool released = !decision.released_log.empty();
    if (received || decision.record != publish::AckDecision::Record::Keep || (released && stored_queue_may_give())) {
        return finish_ack(std::move(decision), packet_id, std::move(received));
    }
    if (released) log_released(decision.released_log, packet_id, outbound_.size());
    return reply_of(decision);
}

asio::awaitable<Outcome> ClientHandler::finish_ack(publish::AckDecision decision, std::uint16_t packet_id,
                                                   std::optional<codec::PublishPacket> received) {
    // Routed before its in-flight record goes: a message that could not be
    // stored everywhere keeps the record for the PUBREL of a new connection.
    if (received) {
        if (std::optional<Outcome> refused = co_await route_released(packet_id, std::move(*received))) {
            co_return std::move(*refused);
        }
    }
    if (decision.record != publish::AckDecision::Record::Keep) co_await change_record(decision.record, packet_id);
    if (!decision.released_log.empty()) {
        log_released(decision.released_log, packet_id, outbound_.size());
        if (stored_queue_may_give()) co_await deliver_queued();
    }
    co_return reply_of(decision);
}

std::optional<codec::PublishPacket> ClientHandler::apply_to_windows(const publish::AckDecision& decision,
                                                                    std::uint16_t packet_id) {
    using Window = publish::AckDecision::Window;
    switch (decision.window) {
        case Window::Keep:
            break;
        case Window::AwaitPubcomp:
            (void)outbound_.on_pubrec(packet_id);
            break;
        case Window::Release:
            (void)outbound_.release(packet_id);
            break;
        case Window::ReleaseReceived:
            return inbound_.release(packet_id);
    }
    return std::nullopt;
}

// The handling of an acknowledgement: what its identifier holds, decided.
publish::AckDecision ClientHandler::decide_ack(publish::AckKind kind, std::uint16_t packet_id) const {
    publish::HeldUnder held;
    if (kind == publish::AckKind::Pubrel) {
        held.received = inbound_.contains(packet_id);
    } else if (const auto* entry = outbound_.find(packet_id)) {
        held.sent = entry->phase;
    }
    held.stored = ctx_->storage != nullptr;
    return publish::decide_ack(kind, packet_id, held);
}

bool ClientHandler::stored_queue_may_give() const {
    return ctx_->storage && client_id_ && stored_queue_ != StoredQueue::Empty && !has_pending() && !awaits_quota_;
}

// A released QoS 2 message goes to routing; the refusal its PUBREL gets
// when it cannot.
asio::awaitable<std::optional<Outcome>> ClientHandler::route_released(std::uint16_t packet_id,
                                                                      codec::PublishPacket message) {
    if (auto routed = co_await finished(route_publish(std::move(message))); !routed) {
        QLOG_DEBUG(kPublishTarget, publish::unrouted_release_log(packet_id, *client_id_, routed.error().to_string()));
        co_return publish::unrouted_release(std::move(routed.error()));
    }
    co_return std::nullopt;
}

bool ClientHandler::change_record_now(publish::AckDecision::Record record, std::uint16_t packet_id) {
    storage::MemoryBackend* records = records_now();
    if (!records) return false;
    if (record == publish::AckDecision::Record::AwaitPubcomp) {
        records->store_inflight(awaiting_pubcomp(packet_id));
    } else {
        records->remove_inflight(*client_id_, packet_id, removed_direction(record));
    }
    return true;
}

// The in-memory store's change is made at once; the file store's is awaited.
asio::awaitable<void> ClientHandler::change_record(publish::AckDecision::Record record, std::uint16_t packet_id) {
    if (change_record_now(record, packet_id)) co_return;
    Result<void> changed;
    if (record == publish::AckDecision::Record::AwaitPubcomp) {
        changed = co_await ctx_->storage->store_inflight(awaiting_pubcomp(packet_id));
    } else {
        changed = co_await ctx_->storage->remove_inflight(*client_id_, packet_id, removed_direction(record));
    }
    if (!changed) {
        QLOG_DEBUG(kPublishTarget, publish::record_failure_log(record, packet_id, changed.error().to_string()));
    }
}

storage::InflightMessage ClientHandler::awaiting_pubcomp(std::uint16_t packet_id) const {
    const auto* entry = outbound_.find(packet_id);
    return sent_record(entry->message, packet_id, entry->order, storage::InflightPhase::AwaitingPubcomp);
}

asio::awaitable<std::size_t> ClientHandler::deliver_queued() {
    // Messages already taken from the channel go first, and so do those the
    // channel holds for want of quota; the stored queue is
    // read only while it may hold something and there is quota for it, and
    // only as much of it as the quota takes: a long backlog costs each
    // acknowledgement one small window, not the whole queue.
    std::size_t taken = 0;
    if (!stored_queue_may_give()) co_return taken;
    storage::FileBackend* files = ctx_->storage->file();
    while (outbound_.has_quota() && !held_by_rate()) {
        const std::size_t window = std::min(outbound_.free_quota(), kBatchLimit);
        std::optional<bool> more;
        if (files) {
            more = co_await deliver_stored_window(*files, window, taken);
        } else {
            more = co_await deliver_taken_window(window, taken);
        }
        if (!more) co_return taken;
        if (!*more) {
            stored_queue_ = StoredQueue::Empty;
            break;
        }
        if (writer().over_threshold()) {
            if (auto w = co_await writer().flush(transport_); !w) co_return taken;  // the service loop sees the failure
        }
    }
    co_return taken;
}

// The memory store's queue: taken out, and what cannot go now waits with the
// messages taken from the channel. Whether the queue may hold more; none
// when it could not be read.
asio::awaitable<std::optional<bool>> ClientHandler::deliver_taken_window(std::size_t window, std::size_t& taken) {
    const std::string& id = *client_id_;
    auto queued = co_await ctx_->storage->take_queued_messages(id, window);
    if (!queued) {
        QLOG_DEBUG(kPublishTarget, fmt::format("failed to load queued messages for {}: {}", id, queued.error().to_string()));
        stored_queue_ = StoredQueue::Behind;  // tried again at the next acknowledgement, behind the channel
        co_return std::nullopt;
    }
    taken += queued->size();
    for (auto& stored : *queued) {
        auto message = router::OutgoingMessage::from_publish(stored.to_publish(), version_);
        message.sent_as = stored.packet_id;
        // Quota runs out only if something else took it meanwhile: what
        // was taken then waits with the messages taken from the channel.
        if (has_pending()) {
            busy_->pending.push_back(std::move(message));
            continue;
        }
        Now<Result<SendOutcome>> step = send_publish(message);
        if (auto* wait = std::get_if<1>(&step)) step = co_await std::move(*wait);
        Result<SendOutcome>& r = std::get<0>(step);
        if (!r) {
            QLOG_DEBUG(kPublishTarget, fmt::format("failed to send queued message to {}: {}", id, r.error().to_string()));
            continue;
        }
        if (waits(*r)) {
            if (*r == SendOutcome::NoQuota) log_held_for_quota(client_id_, outbound_);
            busy().pending.push_back(std::move(message));
        }
    }
    co_return queued->size() == window;
}

// The file store's queue: a message leaves its file only once it is sent
// (a QoS 2 one stored in flight first, naming the file), so that it is on
// disk at every moment; what cannot go now stays queued. Whether the queue
// may hold more; none when it could not be read or the connection failed.
asio::awaitable<std::optional<bool>> ClientHandler::deliver_stored_window(storage::FileBackend& files,
                                                                          std::size_t window, std::size_t& taken) {
    const std::string& id = *client_id_;
    auto queued = co_await files.peek_queued_messages(id, window);
    if (!queued) {
        QLOG_DEBUG(kPublishTarget, fmt::format("failed to load queued messages for {}: {}", id, queued.error().to_string()));
        stored_queue_ = StoredQueue::Behind;  // tried again at the next acknowledgement, behind the channel
        co_return std::nullopt;
    }
    std::vector<std::string> sent;
    std::optional<bool> more = queued->size() == window;
    queue_paced_ = false;
    for (auto& [name, stored] : *queued) {
        auto message = router::OutgoingMessage::from_publish(stored.to_publish(), version_);
        message.sent_as = stored.packet_id;
        Now<Result<SendOutcome>> step = send_publish(message, &name);
        if (auto* wait = std::get_if<1>(&step)) step = co_await std::move(*wait);
        Result<SendOutcome>& r = std::get<0>(step);
        if (!r) {
            QLOG_DEBUG(kPublishTarget, fmt::format("failed to send queued message to {}: {}", id, r.error().to_string()));
            more = std::nullopt;  // the connection is ending: the rest stays queued
            break;
        }
        if (waits(*r)) {
            if (*r == SendOutcome::NoQuota) log_held_for_quota(client_id_, outbound_);
            queue_paced_ = *r == SendOutcome::Paced;
            more = true;  // it stays queued, for the next acknowledgement or window
            break;
        }
        sent.push_back(std::move(name));
    }
    taken += sent.size();
    if (!sent.empty()) {
        if (auto removed = co_await files.remove_queued_files(id, std::move(sent)); !removed)
            QLOG_WARN(kPublishTarget,
                      fmt::format("Failed to remove sent queued messages of {}: {}", id, removed.error().to_string()));
    }
    co_return more;
}

}  // namespace quenlo::broker::client_handler
