// The session of a connection that passed authentication: a new one, or the
// stored one resumed (its subscriptions re-authorised and re-made in the
// router), and after the CONNACK the in-flight exchanges it left open.
//
// The CONNECT handling has refused a connection whose identity is not the
// stored session's owner. A clean start discards the old session completely:
// its subscriptions leave the router and its queued and in-flight records
// leave storage, before the new one is stored. Only then can nothing of the
// old session reach the new one.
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

asio::awaitable<Result<bool>> ClientHandler::restore_session(const codec::ConnectPacket& connect) {
    if (!ctx_->storage) co_return false;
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
        if (stored->has_value()) {
            for (const auto& [filter, sub] : (*stored)->subscriptions) {
                (void)sub;
                ctx_->router->unsubscribe(id, filter, std::nullopt);
            }
        } else if (!connect.clean_start) {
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
        QLOG_WARN("quenlo::broker::client_handler::publish",
                  fmt::format("failed to load inflight messages for {}: {}", id, records.error().to_string()));
        co_return Result<void>{};
    }
    for (auto& record : *records) {
        codec::PublishPacket publish = record.to_publish();
        publish.packet_id = record.packet_id;
        if (record.direction == storage::InflightDirection::Inbound) {
            if (record.phase == storage::InflightPhase::AwaitingPubrel) inbound_.hold(record.packet_id, publish);
            continue;
        }
        auto message = router::OutgoingMessage::from_publish(publish, version_);
        switch (record.phase) {
            case storage::InflightPhase::AwaitingPubrec: {
                outbound_.resume(record.packet_id, std::move(message), session::OutboundPhase::AwaitingPubrec);
                publish.dup = true;  // [MQTT-4.4.0-1]
                auto r = writer().append_publish(publish, std::nullopt);
                if (!r) co_return fail(r.error());
                break;
            }
            case storage::InflightPhase::AwaitingPubcomp:
                outbound_.resume(record.packet_id, std::move(message), session::OutboundPhase::AwaitingPubcomp);
                if (auto r = writer().append(codec::PubrelPacket{record.packet_id}); !r) co_return fail(r.error());
                break;
            case storage::InflightPhase::AwaitingPubrel: break;
        }
    }
    co_return Result<void>{};
}

}  // namespace quenlo::broker::client_handler
