// The session of a connection that passed authentication: a new one, or the
// stored one resumed (its subscriptions re-authorised and re-made in the
// router), and after the CONNACK the in-flight exchanges it left open.
//
// The CONNECT handling has refused a connection whose identity is not the
// stored session's owner, and holds the client identifier's session: an
// older connection of the identifier has ended and its clean-up is over, so
// the stored session, its queue and its in-flight records are as that
// connection left them, and nothing of it works on them any more.
//
// A new session (a clean start, or no session to resume: none stored,
// expired, or without storage none at all) has nothing of any earlier one
// [MQTT-3.1.2-4]: whatever subscriptions the router still holds for the
// identifier leave it, and its queued and in-flight records leave storage,
// before the new one is stored. A resumed session re-sends its unfinished
// exchanges first, in the order they were sent, under their identifiers
// [MQTT-4.4.0-1] [MQTT-4.6.0-1].
//
// The record stored here says that its client is connected (it cannot expire
// until the clean-up says otherwise), and a session that outlives the
// connection is on disk before the CONNACK: a crash can then lose neither the
// session nor what is queued for it. On a full disk that refuses a new
// session (0x97), whose record then leaves the store again, but not a stored
// one: its file keeps the previous form until the flush finds room for the
// update, and its owner is let in, since taking the queue is what frees the
// space.

#include "broker/client_handler/client_handler.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/client_handler/connect/stored_subscriptions.hpp"
#include "broker/client_handler/log_target.hpp"
#include "broker/router/message_router.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/storage/durable_sessions.hpp"
#include "broker/storage/file_ops.hpp"
#include "broker/storage/session_presence.hpp"
#include "log/log.hpp"
#include "log/optional_debug.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<Result<void>> ClientHandler::take_session() {
    signals_ = std::make_shared<ConnectionSignals>();
    // Only the handler is held (weakly): the ask stays within the space a
    // std::function keeps in place, and a handler gone has nothing to let go.
    hold_ = ctx_->session_holds->claim(*client_id_, [self = self_] {
        auto handler = self.lock();
        if (!handler) return;
        handler->signals_->taken_over.store(true, std::memory_order_release);
        // Cut, not asked: a connection that waits for a client that reads
        // nothing would otherwise keep the session for as long as that lasts.
        abort(handler);
    });
    if (!hold_.granted.is_triggered()) {
        QLOG_INFO(kConnectTarget, fmt::format("Client {} takes over the session of its connection still open", *client_id_));
        if (!co_await hold_.granted.wait_for(ctx_->connect_timeout)) {
            QLOG_WARN(kConnectTarget,
                      fmt::format("The earlier connection of {} did not end in time: connection refused", *client_id_));
            co_return fail(MqttError(ErrorKind::Timeout));
        }
    }
    if (signals_->taken_over.load(std::memory_order_acquire))
        co_return fail(MqttError::invalid_state("Session taken over by a newer connection"));
    co_return Result<void>{};
}

void ClientHandler::release_session() {
    if (hold_) ctx_->session_holds->release(hold_);
}

asio::awaitable<Result<bool>> ClientHandler::restore_session(const codec::ConnectPacket& connect) {
    if (!ctx_->storage) {
        ctx_->router->forget_session(*client_id_);
        co_return false;
    }
    storage::BrokerStorage& store = *ctx_->storage;
    const std::string id = *client_id_;

    auto stored = co_await store.get_session(id);
    if (!stored) co_return fail(stored.error());

    const bool resume = stored->has_value() && !connect.clean_start;

    // A session that outlives its connection is on disk before anything can
    // be queued for it; one that ends with it is written back like any change.
    const bool outlives_connection = session_expiry_ != 0u;
    auto store_record = [&](std::shared_ptr<const storage::ClientSession> record) {
        if (outlives_connection) return storage::store_session_durably(store, std::move(record));
        return store.store_session(std::move(record));
    };

    if (!resume) {
        ctx_->router->forget_session(id);
        if (!stored->has_value() && !connect.clean_start) {
            // The client asked for its session and there is none: messages
            // still queued for it belonged to a session that expired, or lost
            // its record. Either way they go, but never without a word.
            auto left = co_await store.get_queued_messages(id);
            if (left && !left->empty())
                QLOG_WARN(kConnectTarget,
                          fmt::format("Removing {} queued messages of {}: no stored session (expired or lost)",
                                      left->size(), id));
        }
        if (auto r = co_await store.remove_queued_messages(id); !r) co_return fail(r.error());
        if (auto r = co_await store.remove_all_inflight(id); !r) co_return fail(r.error());

        auto session = storage::ClientSession::create(id, true, session_expiry_);
        session.will_message = will_;
        if (connect.will) {
            session.will_delay_interval = connect.will->properties.will_delay_interval;
            QLOG_DEBUG(kConnectTarget, fmt::format("Will message present with delay: {}",
                                                   log::optional_debug(session.will_delay_interval)));
        }
        session.receive_maximum = outbound_.receive_maximum();
        session.user_id = user_id_;
        session.last_seen = storage::kStillConnected;
        QLOG_DEBUG(kConnectTarget, fmt::format("Created new session with will_delay_interval: {}",
                                               log::optional_debug(session.will_delay_interval)));
        // The store keeps this very record; the connection shares it.
        auto record = std::make_shared<const storage::ClientSession>(std::move(session));
        if (auto r = co_await store_record(record); !r) {
            // The client is refused: the record must not wait in the store
            // for a later flush, or its next CONNECT would resume a session
            // it was never given.
            if (auto removed = co_await store.remove_session(id); !removed)
                QLOG_WARN(kConnectTarget, fmt::format("Failed to remove the refused session of {}: {}", id,
                                                      removed.error().to_string()));
            co_return fail(r.error());
        }
        session_ = std::move(record);
        co_return false;
    }

    storage::ClientSession session = std::move(**stored);
    // The owner was checked above: the stored user is this connection's.
    auto dropped = co_await connect::resubscribe_stored(*ctx_->router, *ctx_->auth, session, version_);
    if (!dropped) co_return fail(dropped.error());
    for (const auto& filter : *dropped) {
        session.remove_subscription(filter);
        ctx_->router->unsubscribe(id, filter, std::nullopt);
    }
    ctx_->router->restore_change_only_state(id, session.change_only_state);

    session.will_message = will_;
    session.will_delay_interval =
        connect.will ? connect.will->properties.will_delay_interval : std::optional<std::uint32_t>();
    session.receive_maximum = outbound_.receive_maximum();
    session.user_id = user_id_;
    // The client's newest word on the session's lifetime counts.
    session.expiry_interval = session_expiry_;
    session.last_seen = storage::kStillConnected;
    auto record = std::make_shared<const storage::ClientSession>(std::move(session));
    if (auto r = co_await store_record(record); !r) {
        // On a full disk the session is still stored: its update waits in
        // the store for the flush, which writes it once there is room. The
        // owner is let in, since taking its queue is what frees the space.
        if (!storage::is_out_of_space(r.error())) co_return fail(r.error());
        QLOG_DEBUG(kConnectTarget, "Resuming the stored session on a full disk: its update is written later",
                   {{"client_id", id}, {"error", r.error().to_string()}});
    }
    session_ = std::move(record);
    co_return true;
}

asio::awaitable<Result<void>> ClientHandler::resume_inflight() {
    if (!ctx_->storage) co_return Result<void>{};
    const std::string id = *client_id_;
    auto records = co_await ctx_->storage->get_inflight(id);
    if (!records) {
        QLOG_WARN(kPublishTarget,
                  fmt::format("failed to load inflight messages for {}: {}", id, records.error().to_string()));
        co_return Result<void>{};
    }
    // PUBLISH packets again in the order they were first sent, PUBREL packets
    // in the order their PUBREC came [MQTT-4.6.0-1] [MQTT-4.6.0-4]; records of
    // an older broker, whose order is not known, first.
    std::stable_sort(records->begin(), records->end(),
                     [](const storage::InflightMessage& a, const storage::InflightMessage& b) {
                         return std::tie(a.send_order, a.stored_at_secs, a.packet_id) <
                                std::tie(b.send_order, b.stored_at_secs, b.packet_id);
                     });
    std::vector<std::uint16_t> acknowledged_later;  // QoS 1 records: the window has them now
    std::vector<std::string> sent_from_queue;       // queue files that may have outlived their sending
    for (auto& record : *records) {
        if (record.queued_as) sent_from_queue.push_back(*record.queued_as);
        codec::PublishPacket publish = record.to_publish();
        publish.packet_id = record.packet_id;
        if (record.direction == storage::InflightDirection::Inbound) {
            if (record.phase == storage::InflightPhase::AwaitingPubrel) inbound_.hold(record.packet_id, publish);
            continue;
        }
        auto message = router::OutgoingMessage::from_publish(publish, version_);
        switch (record.phase) {
            case storage::InflightPhase::AwaitingPuback:
            case storage::InflightPhase::AwaitingPubrec: {
                const bool qos1 = record.phase == storage::InflightPhase::AwaitingPuback;
                if (qos1) acknowledged_later.push_back(record.packet_id);
                outbound_.resume(record.packet_id, std::move(message),
                                 qos1 ? session::OutboundPhase::AwaitingPuback : session::OutboundPhase::AwaitingPubrec,
                                 record.send_order);
                publish.dup = true;  // [MQTT-4.4.0-1]
                auto r = writer().append_publish(publish, std::nullopt);
                if (!r) co_return fail(r.error());
                break;
            }
            case storage::InflightPhase::AwaitingPubcomp:
                outbound_.resume(record.packet_id, std::move(message), session::OutboundPhase::AwaitingPubcomp,
                                 record.send_order);
                if (auto r = writer().append(codec::PubrelPacket{record.packet_id}); !r) co_return fail(r.error());
                break;
            case storage::InflightPhase::AwaitingPubrel: break;
        }
    }
    // A message is stored in flight before its queue file goes: after a crash
    // between the two the file is still there, and must not be sent again.
    if (storage::FileBackend* files = ctx_->storage->file(); files && !sent_from_queue.empty()) {
        if (auto removed = co_await files->remove_queued_files(id, std::move(sent_from_queue)); !removed)
            QLOG_WARN(kPublishTarget,
                      fmt::format("Failed to remove sent queued messages of {}: {}", id, removed.error().to_string()));
    }
    // A QoS 1 exchange keeps no record while its connection lasts: the
    // connection's end stores it again if it is still open then.
    for (const std::uint16_t packet_id : acknowledged_later) {
        if (auto r = co_await ctx_->storage->remove_inflight(id, packet_id, storage::InflightDirection::Outbound); !r)
            QLOG_DEBUG(kPublishTarget,
                       fmt::format("failed to remove outbound inflight {}: {}", packet_id, r.error().to_string()));
    }
    co_return Result<void>{};
}

}  // namespace quenlo::broker::client_handler
