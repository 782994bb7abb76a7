// The end of a connection whose CONNECT was accepted, whatever ended it:
// the router registration, the resource monitor, the stored session (kept
// as disconnected, its expiry counting from the moment the connection closed
// and its end scheduled, or removed with its queue and in-flight records when
// it ends with the connection), the provider's per-user state, and the will.
//
// A connection taken over ends the same way: the newer connection of its
// client waits for this clean-up to be over (SessionHolds) before it restores
// the session, so it finds the session as this connection leaves it.
//
// Messages this connection had taken but not delivered (unacknowledged QoS 1,
// waiting for quota, retained ones not yet replayed, still in the channel)
// stay with a session that outlives the connection: unacknowledged ones are
// stored in flight, to go out again first and under their identifiers, the
// others go to its offline queue, so they reach the client when it comes
// back. They are queued before the connection leaves the router: until then
// the router sends to the channel and queues nothing for the client itself,
// so the queue keeps the order in which the messages were published.

#include "broker/client_handler/client_handler.hpp"

#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/client_handler/log_target.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/router/async_routing.hpp"
#include "broker/router/message_router.hpp"
#include "broker/router/session_expiry.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/storage/durable_sessions.hpp"
#include "broker/storage/memory_backend.hpp"
#include "broker/storage/session_presence.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler {
namespace {
namespace asio = boost::asio;
}  // namespace

asio::awaitable<void> ClientHandler::cleanup(bool taken_over) {
    // The session's expiry counts from here: the network connection is closed.
    const storage::SystemTime closed_at = storage::system_now();
    const std::string id = *client_id_;
    const bool keep_session = session_ != nullptr && session_expiry_ != 0u;

    if (ctx_->storage && keep_session) {
        // The subscriptions were written back lazily: on disk before the
        // first message is queued for the client.
        if (auto r = co_await storage::persist_session(*ctx_->storage, id); !r)
            QLOG_WARN(kTarget, fmt::format("Failed to store session for {}: {}", id, r.error().to_string()));
        co_await park_undelivered();
    }
    if (taken_over) {
        QLOG_INFO(kTarget, fmt::format("Unregistering client {} (session taken over)", id));
    } else {
        QLOG_INFO(kTarget, fmt::format("Unregistering client {} (not taken over)", id));
    }
    const bool unregistered =
        ctx_->router->unregister_client(id, keep_session, registration_ ? std::optional(registration_) : std::nullopt);
    // Another registration of the identifier replaced this one: the session is that connection's.
    const bool replaced = registration_ != 0 && !unregistered;
    if (monitor_id_) ctx_->monitor->unregister_connection(monitor_id_, id, peer_);

    if (ctx_->storage && session_ && !replaced) {
        if (keep_session) {
            auto stored = co_await ctx_->storage->get_session(id);
            if (!stored) {
                QLOG_WARN(kTarget, fmt::format("Failed to get session for {}: {}", id, stored.error().to_string()));
            } else if (stored->has_value()) {
                // Found however long the connection lasted (the record says that
                // its client is connected); its expiry counts from `closed_at`.
                storage::ClientSession record = std::move(**stored);
                record.last_seen = closed_at;
                record.expiry_interval = session_expiry_;
                if (auto r = co_await ctx_->storage->store_session(std::move(record)); !r) {
                    QLOG_WARN(kTarget, fmt::format("Failed to store session for {}: {}", id, r.error().to_string()));
                }
                if (ctx_->session_expiry && session_expiry_ && *session_expiry_ != storage::kNeverExpires)
                    ctx_->session_expiry->schedule(id, storage::add_secs(closed_at, *session_expiry_));
            }
        } else {
            // The session ends with the connection: it goes without being
            // written back first.
            if (auto r = co_await ctx_->storage->remove_session(id); !r) {
                QLOG_WARN(kTarget, fmt::format("Failed to remove session for {}: {}", id, r.error().to_string()));
            }
            if (auto r = co_await ctx_->storage->remove_queued_messages(id); !r) {
                QLOG_WARN(kTarget,
                          fmt::format("Failed to remove queued messages for {}: {}", id, r.error().to_string()));
            }
            if (auto r = co_await ctx_->storage->remove_all_inflight(id); !r) {
                QLOG_WARN(kTarget,
                          fmt::format("Failed to remove inflight messages for {}: {}", id, r.error().to_string()));
            }
            QLOG_DEBUG(kTarget, fmt::format("Removed session, queued, and inflight messages for client {}", id));
        }
    }

    if (user_id_) co_await ctx_->auth->cleanup_session(*user_id_);
    if (!normal_disconnect_ && will_) co_await publish_will(taken_over);
}

asio::awaitable<void> ClientHandler::park_undelivered() {
    co_await store_unacknowledged();
    if (busy_) {
        while (!busy_->pending.empty()) {
            const router::OutgoingMessage message = busy_->pending.pop_front();
            co_await requeue(message);
        }
        const storage::SystemTime now = ctx_->router->wall_now();
        while (auto message = busy_->replays.next(now)) co_await requeue(*message);
    }
    // The channel last. It closes once it is found empty, and from then on the
    // router queues for the client itself, after everything queued here. A
    // publisher that never lets it run empty gets it closed anyway after two
    // channels' worth; what it still holds then may interleave with what the
    // router queues meanwhile.
    const std::size_t patience = 2 * outbound_rx_.capacity();
    std::size_t parked = 0;
    std::vector<router::OutgoingMessage> left;
    while (!outbound_rx_.close_if_empty()) {
        if (parked >= patience) outbound_rx_.close();
        left.clear();
        parked += outbound_rx_.try_receive_many(left, kBatchLimit);
        for (const auto& message : left) co_await requeue(message);
    }
}

asio::awaitable<void> ClientHandler::store_unacknowledged() {
    for (auto& [packet_id, entry] : outbound_.take_all()) {
        if (entry.phase != session::OutboundPhase::AwaitingPuback) continue;
        storage::InflightMessage record =
            sent_record(entry.message, packet_id, entry.order, storage::InflightPhase::AwaitingPuback);
        if (storage::MemoryBackend* records = records_now()) {
            records->store_inflight(std::move(record));
        } else if (auto r = co_await ctx_->storage->store_inflight(std::move(record)); !r) {
            QLOG_WARN(kTarget, fmt::format("Failed to store unacknowledged message {} of {}: {}", packet_id,
                                           *client_id_, r.error().to_string()));
        }
    }
}

asio::awaitable<void> ClientHandler::requeue(const router::OutgoingMessage& message) {
    co_await router::queue_for_offline_client(*ctx_->router, message, *client_id_);
}

}  // namespace quenlo::broker::client_handler
