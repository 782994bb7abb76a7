/*
 * Carries publishes, subscriptions and unsubscriptions over the current connection, and keeps
 * publishes made offline until a connection can write them. A request that expects an answer
 * reserves a packet identifier, registers a waiter under it, writes its packet and then waits for
 * at most kAckTimeout. Each way out must settle that identifier exactly once, either by releasing
 * it directly or, once open_outgoing has succeeded, through the in-flight bookkeeping. Coroutines
 * share ClientState, whose mutex is held only for short blocks and never across a co_await.
 */
#include "client/direct/requests.hpp"

#include <fmt/format.h>

#include "client/client_errors.hpp"
#include "client/log_target.hpp"
#include "codec/encode.hpp"
#include "log/log.hpp"

namespace quenlo::client::direct {

namespace asio = boost::asio;

namespace {

// The size counted against the offline queue's byte limit: a topic of 3 bytes with a payload of
// 100 counts as 103. Properties and the packet header are left out.
std::uint64_t message_bytes(const codec::PublishPacket& p) { return p.topic.size() + p.payload.size(); }

// One SUBSCRIBE or UNSUBSCRIBE and its answer: the waiter is in place before
// the request is written; the identifier is free again afterwards.
template <typename Ack>
asio::awaitable<Result<Ack>> request_and_wait(ClientState& state, Connection& connection, AckWaiters<Ack>& waiters,
                                              typename runtime::Channel<Ack>::Receiver rx, std::uint16_t id,
                                              codec::Packet request, const char* closed_text) {
    // With nothing written no answer will come, so the waiter and the identifier are given back at
    // once instead of after the timeout.
    auto written = co_await connection.write(std::move(request));
    if (!written) {
        waiters.remove(id);
        release_packet_id(state, id);
        co_return fail(written.error());
    }
    auto outcome = co_await wait_for_ack<Ack>(std::move(rx), kAckTimeout);
    // Done before the outcome is examined, so that an answer, a closed channel and a timeout share
    // the same cleanup.
    waiters.remove(id);
    release_packet_id(state, id);
    if (std::holds_alternative<AckClosed>(outcome)) co_return fail(MqttError::protocol(closed_text));
    if (std::holds_alternative<AckTimedOut>(outcome)) co_return fail(MqttError(ErrorKind::Timeout));
    co_return std::get<Ack>(std::move(outcome));
}

// The client's own messages that an earlier connection left unacknowledged,
// in the order they first went, each as resume.hpp decides.
asio::awaitable<void> resume_held_publishes(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> connection) {
    std::vector<std::uint16_t> ids;
    {
        // The lock covers only taking the list of identifiers. The messages stay in `held` and are
        // taken one by one below, so those not reached remain there for a later connection.
        std::lock_guard lock(state->mutex);
        ids = state->held.with_copies(state->outgoing.next_candidate());
    }
    // Watched before the first look, so that a place freed after it wakes us.
    auto changed = state->outgoing_changed.subscribe();
    for (const std::uint16_t id : ids) {
        auto resumed = try_resume_outgoing(*state, *connection, id);
        // A full window retries the same identifier rather than moving on to the next, which keeps
        // the messages in their first order. The other two refusals leave the loop and are told
        // apart below.
        while (!resumed && resumed.error() == NotResumed::WindowFull) {
            co_await changed.changed();
            resumed = try_resume_outgoing(*state, *connection, id);
        }
        // An identifier no longer held is skipped, since the list was taken earlier and the entry
        // may have gone during a wait. Past this check, a step other than Release has a publish to
        // dereference, because with_copies lists only messages held with a copy.
        if (!resumed) {
            if (resumed.error() == NotResumed::Ended) co_return;  // the rest stay held
            continue;
        }
        // Built apart: GCC 12 destroys an aggregate temporary of a co_await argument twice.
        codec::Packet packet = resumed->step == ResumeStep::Release ? codec::Packet(codec::PubrelPacket{id})
                                                                    : codec::Packet(std::move(*resumed->publish));
        // A write that fails ends the connection, which holds the message again.
        if (auto sent = co_await connection->write(std::move(packet)); !sent)
            QLOG_WARN(kDirectTarget, "Failed to send queued message: " + sent.error().to_string());
    }
}

}  // namespace

codec::QoS cap_publish_qos(codec::QoS requested, std::optional<codec::QoS> server_maximum) {
    // Without a stated maximum the request stands. With a maximum of 1, a requested 2 becomes 1
    // and a requested 0 stays 0.
    if (!server_maximum || codec::qos_value(requested) <= codec::qos_value(*server_maximum)) return requested;
    QLOG_WARN(kDirectTarget,
              fmt::format("Requested QoS {} exceeds server maximum {}, using QoS {}", codec::qos_value(requested),
                          codec::qos_value(*server_maximum), codec::qos_value(*server_maximum)));
    return *server_maximum;
}

Result<std::uint16_t> queue_offline_publish(ClientState& state, codec::PublishPacket publish) {
    // Measured here because `publish` is moved into the queue before the function ends.
    const std::uint64_t bytes = message_bytes(publish);
    {
        std::lock_guard lock(state.mutex);
        const auto& limits = state.session.session_limits();
        // The count is refused once it has reached its limit, the bytes only when this message
        // would pass theirs: with 950 bytes queued and a limit of 1000, a message of 50 is
        // accepted and one of 51 refused.
        if (state.queued_publishes.size() >= limits.max_queued_messages ||
            state.queued_bytes + bytes > limits.max_queued_bytes) {
            QLOG_WARN(kDirectTarget, "Offline queue full, publish refused",
                      {{"queued", std::to_string(state.queued_publishes.size())}, {"topic", publish.topic.str()}});
            return fail(offline_queue_full());
        }
    }
    auto id = reserve_packet_id(state);
    if (!id) return fail(id.error());
    // The identifier stays reserved while the message is queued, and flush_queued_publishes
    // dereferences it unchecked, so each queued message must carry one.
    publish.packet_id = *id;
    publish.dup = false;
    std::lock_guard lock(state.mutex);
    state.queued_bytes += bytes;
    state.queued_publishes.push_back(std::move(publish));
    return *id;
}

asio::awaitable<void> flush_queued_publishes(std::shared_ptr<ClientState> state) {
    std::deque<codec::PublishPacket> queued;
    std::shared_ptr<Connection> connection;
    {
        // Queue and byte count are emptied under one lock so that they stay in step. A publish
        // queued while the writes below are under way lands in the new queue and waits for the
        // next flush.
        std::lock_guard lock(state->mutex);
        queued.swap(state->queued_publishes);
        state->queued_bytes = 0;
        connection = state->connection;
    }
    // Messages held from an earlier connection were sent before those in the queue were written at
    // all, so they go first.
    if (connection) co_await resume_held_publishes(state, connection);
    for (auto& publish : queued) {
        const std::uint16_t id = *publish.packet_id;
        // True while this loop still has to release the identifier itself. It turns false once the
        // identifier has been released or handed to finish_outgoing; a second release could free
        // it under another message that has since reserved it.
        bool holds_id = true;
        // Starts as a failure so that, without a connection, the message goes straight to the
        // warning and its identifier is released.
        Result<void> sent = fail(MqttError(ErrorKind::NotConnected));
        if (connection) {
            // The cap is applied now because the message was queued before this connection's
            // maximum was known.
            publish.qos = cap_publish_qos(publish.qos, connection->settings().server_maximum_qos);
            if (publish.qos == codec::QoS::AtMostOnce) {
                publish.packet_id.reset();
                release_packet_id(*state, id);
                holds_id = false;
                sent = co_await connection->write(publish);
            } else {
                OutgoingCopy copy = publish;
                // If opening fails, the identifier is still ours and is released at the end of the
                // loop. If it succeeds and the write fails, finish_outgoing ends the exchange
                // instead. No acknowledgement is awaited here, so the next message follows as soon
                // as this one is written.
                if (sent = co_await open_outgoing(*state, *connection, id, std::move(copy), publish.qos); sent) {
                    sent = co_await connection->write(publish);
                    if (!sent) {
                        finish_outgoing(*state, *connection, id);
                        holds_id = false;
                    }
                }
            }
        }
        if (!sent) {
            QLOG_WARN(kDirectTarget, "Failed to send queued message: " + sent.error().to_string());
            if (holds_id) release_packet_id(*state, id);
        }
    }
}

asio::awaitable<Result<std::optional<std::uint16_t>>> publish_connected(std::shared_ptr<ClientState> state,
                                                                        codec::PublishPacket publish) {
    auto connection = state->current_connection();
    if (!connection || !state->connected.load()) co_return fail(MqttError(ErrorKind::NotConnected));
    const auto& settings = connection->settings();
    publish.qos = cap_publish_qos(publish.qos, settings.server_maximum_qos);
    publish.dup = false;
    // An identifier set by the caller is discarded: QoS 0 carries none, and the other levels
    // reserve their own below.
    publish.packet_id.reset();
    if (publish.qos == codec::QoS::AtMostOnce) {
        auto size = codec::encoded_size(publish, settings.version);
        if (!size) co_return fail(size.error());
        if (*size > settings.server_maximum_packet_size)
            co_return fail(MqttError::packet_too_large(*size, settings.server_maximum_packet_size));
        auto written = co_await connection->write(std::move(publish));
        if (!written) co_return fail(written.error());
        co_return std::optional<std::uint16_t>{};
    }

    auto id = reserve_packet_id(*state);
    if (!id) co_return fail(id.error());
    publish.packet_id = *id;
    // Measured after the identifier is set, since it is part of the encoded packet at QoS 1 and 2.
    auto size = codec::encoded_size(publish, settings.version);
    if (!size || *size > settings.server_maximum_packet_size) {
        release_packet_id(*state, *id);
        if (!size) co_return fail(size.error());
        co_return fail(MqttError::packet_too_large(*size, settings.server_maximum_packet_size));
    }
    OutgoingCopy copy = publish;
    if (auto opened = co_await open_outgoing(*state, *connection, *id, std::move(copy), publish.qos); !opened) {
        // Nothing was opened, so the identifier is released directly; after a successful opening,
        // a failed write goes through finish_outgoing.
        release_packet_id(*state, *id);
        co_return fail(opened.error());
    }
    // QoS 1 is complete at its PUBACK, QoS 2 only at its PUBCOMP, so the waiter goes into the
    // matching table. It is added before the write because the reader task may meet the answer
    // before this coroutine runs again.
    auto& waiters = publish.qos == codec::QoS::AtLeastOnce ? state->pending_pubacks : state->pending_pubcomps;
    auto rx = waiters.add(*id);
    if (publish.payload.size() > 10000)
        QLOG_DEBUG(kDirectTarget, "Sending large PUBLISH packet",
                   {{"topic", publish.topic.str()},
                    {"payload_len", std::to_string(publish.payload.size())},
                    {"packet_id", std::to_string(*id)},
                    {"qos", std::to_string(codec::qos_value(publish.qos))}});
    if (auto written = co_await connection->write(std::move(publish)); !written) {
        waiters.remove(*id);
        finish_outgoing(*state, *connection, *id);
        co_return fail(written.error());
    }
    auto outcome = co_await wait_for_ack<codec::ReasonCode>(std::move(rx), kAckTimeout);
    if (auto* code = std::get_if<codec::ReasonCode>(&outcome)) {
        if (codec::is_failure(*code))
            co_return fail(publish_failed(*code));
        co_return std::optional<std::uint16_t>(*id);
    }
    if (std::holds_alternative<AckClosed>(outcome)) co_return fail(MqttError::protocol("Acknowledgment channel closed"));
    // The identifier stays in flight until its acknowledgement comes or the
    // connection ends: a late PUBACK must not complete a newer message.
    waiters.remove(*id);
    co_return fail(MqttError(ErrorKind::Timeout));
}

asio::awaitable<Result<std::vector<std::pair<std::uint16_t, codec::QoS>>>> direct_subscribe(
    std::shared_ptr<ClientState> state, std::vector<codec::TopicSubscription> filters, codec::Properties properties,
    std::uint64_t callback_id, bool restoring) {
    auto connection = state->current_connection();
    if (!connection || !state->connected.load()) co_return fail(MqttError(ErrorKind::NotConnected));
    auto id = reserve_packet_id(*state);
    if (!id) co_return fail(id.error());
    codec::SubscribePacket subscribe{*id, filters, std::move(properties)};
    auto rx = state->pending_subacks.add(*id);
    // A restoring call leaves the list alone, so that reconnecting does not add a second entry for
    // each filter.
    if (!restoring) {
        std::lock_guard lock(state->mutex);
        for (const auto& f : filters) state->active_subscriptions.push_back({f.filter, f.options, callback_id});
    }
    auto answered = co_await request_and_wait(*state, *connection, state->pending_subacks, std::move(rx), *id,
                                              std::move(subscribe), "SUBACK channel closed");
    if (!answered) co_return fail(answered.error());
    const auto& suback = *answered;
    // Bounds both loops, so an answer with fewer or more codes than filters is never read past
    // either end.
    const std::size_t n = std::min(filters.size(), suback.reason_codes.size());
    std::vector<std::pair<std::uint16_t, codec::QoS>> granted;
    for (std::size_t i = 0; i < n; ++i) {
        if (auto q = codec::qos_from(codec::reason_value(suback.reason_codes[i]))) {
            // The session records the QoS the server granted, which may differ from the one
            // requested.
            auto options = filters[i].options;
            options.qos = *q;
            (void)state->session.add_subscription(filters[i].filter, options);
        }
    }
    // A second pass, because a refusal returns at once: with the first and third of three filters
    // granted and the second refused, the first loop has already recorded both grants before the
    // call fails.
    for (std::size_t i = 0; i < n; ++i) {
        const auto code = suback.reason_codes[i];
        auto q = codec::qos_from(codec::reason_value(code));
        if (!q)
            co_return fail(subscription_denied(code));
        granted.emplace_back(*id, *q);
    }
    co_return granted;
}

asio::awaitable<Result<codec::UnsubackPacket>> direct_unsubscribe(std::shared_ptr<ClientState> state,
                                                                  std::vector<std::string> filters) {
    auto connection = state->current_connection();
    if (!connection || !state->connected.load()) co_return fail(MqttError(ErrorKind::NotConnected));
    auto id = reserve_packet_id(*state);
    if (!id) co_return fail(id.error());
    auto rx = state->pending_unsubacks.add(*id);
    // Built apart: GCC 12 destroys an aggregate temporary of a co_await argument twice.
    codec::Packet unsubscribe = codec::UnsubscribePacket{*id, filters, {}};
    auto answered = co_await request_and_wait(*state, *connection, state->pending_unsubacks, std::move(rx), *id,
                                              std::move(unsubscribe), "UNSUBACK channel closed");
    if (!answered) co_return fail(answered.error());
    // Reached only once an UNSUBACK has come; after a failed write or a timeout both records keep
    // the filters.
    for (const auto& f : filters) {
        state->session.remove_subscription(f);
        std::lock_guard lock(state->mutex);
        // Removes each entry with this filter, including duplicates left by repeated
        // subscriptions, whatever their callback.
        std::erase_if(state->active_subscriptions, [&](const ActiveSubscription& s) { return s.filter == f; });
    }
    co_return std::move(*answered);
}

}  // namespace quenlo::client::direct
