#include "broker/router/async_routing.hpp"

#include <fmt/format.h>

#include "broker/router/log_target.hpp"
#include "broker/router/session_expiry.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/storage/stale_sessions.hpp"
#include "log/log.hpp"
#include "session/session_holds.hpp"

namespace quenlo::broker::router {

boost::asio::awaitable<Result<void>> apply_storage_writes(std::shared_ptr<storage::BrokerStorage> storage,
                                                          StorageWrites writes) {
    Result<void> outcome;
    if (!storage || writes.empty()) co_return outcome;
    // The storage logs a failing disk once per burst; here each failure is
    // only a detail.
    auto keep_first = [&](const Result<void>& r) {
        if (!r && outcome) outcome = r;
    };
    if (writes.retained) {
        RetainedWrite& w = *writes.retained;
        if (w.record) {
            auto r = co_await storage->store_retained(w.topic, std::move(*w.record));
            if (!r)
                QLOG_DEBUG(kTarget, fmt::format("Failed to store retained message to storage: {}", r.error().to_string()));
            keep_first(r);
        } else if (auto r = co_await storage->remove_retained(w.topic); !r) {
            QLOG_ERROR(kTarget, fmt::format("Failed to remove retained message from storage: {}", r.error().to_string()));
        }
    }
    for (QueuedWrite& q : writes.queued) {
        const std::string client_id = q.message.client_id;
        auto r = co_await storage->queue_message(std::move(q.message));
        if (!r) {
            QLOG_DEBUG(kTarget, q.shared_group ? fmt::format("Failed to queue message for offline shared subscriber {}: {}",
                                                             client_id, r.error().to_string())
                                               : fmt::format("Failed to queue message for offline client {}: {}",
                                                             client_id, r.error().to_string()));
        } else if (!q.shared_group) {
            QLOG_DEBUG(kTarget, fmt::format("Queued message for client {}", client_id));
        }
        keep_first(r);
        q.ticket = {};
        if (r && q.connected) q.connected->stored_for_it();
    }
    co_return outcome;
}

boost::asio::awaitable<Result<void>> route_message(MessageRouter& router, codec::PublishPacket publish,
                                                   std::optional<std::string_view> sender, bool forward_to_bridges,
                                                   SlowSubscribers* slow) {
    Result<void> retained;
    if (publish.retain) retained = co_await apply_storage_writes(router.storage(), router.update_retained(publish));
    // Most messages reach connected subscribers only: nothing to store, and
    // no coroutine frame (a heap block on every message) to find that out.
    StorageWrites writes = router.deliver(std::move(publish), sender, forward_to_bridges, slow);
    Result<void> queued;
    if (!writes.empty()) queued = co_await apply_storage_writes(router.storage(), std::move(writes));
    co_return retained ? queued : retained;
}

boost::asio::awaitable<void> queue_for_offline_client(MessageRouter& router, const OutgoingMessage& message,
                                                      std::string_view client_id) {
    (void)co_await apply_storage_writes(router.storage(), router.queue_for_offline_client(message, client_id));
}

boost::asio::awaitable<void> cleanup_stale_sessions(MessageRouter& router, session::SessionHolds& holds) {
    const std::vector<std::string> candidates = router.registry().unregistered_subscribers();
    if (candidates.empty()) co_return;
    const auto& storage = router.storage();
    std::size_t removed = 0;
    for (const std::string& id : candidates) {
        // A client whose connection holds or claims its session keeps everything.
        auto hold = holds.try_claim(id);
        if (!hold) continue;
        // A live session keeps the client; so does one that cannot be read
        // now (a damaged or briefly unreadable file): it is asked again at
        // the next clean-up instead of costing the client its queue.
        const bool stale = !storage || co_await storage::stored_session_liveness(*storage, id) ==
                                           storage::SessionLiveness::Stale;
        if (stale && co_await forget_session_remains(router, id)) ++removed;
        holds.release(*hold);
    }
    if (removed > 0)
        QLOG_INFO(kTarget, fmt::format("Cleaned up stale subscriptions for {} disconnected client(s)", removed));
}

}  // namespace quenlo::broker::router
