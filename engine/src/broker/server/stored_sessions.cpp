/*
 * Reads the stored sessions once and walks them in order, scheduling expiries and putting
 * subscriptions back into the router. A failure to load ends the call with that error, while a
 * failure for one session is logged and the walk goes on.
 */
#include "broker/server/stored_sessions.hpp"

#include <fmt/format.h>

#include "broker/client_handler/connect/stored_subscriptions.hpp"
#include "broker/router/message_router.hpp"
#include "broker/router/session_expiry.hpp"
#include "broker/server/log_target.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/storage/durable_sessions.hpp"
#include "broker/storage/session_presence.hpp"
#include "log/log.hpp"

namespace quenlo::broker::server {

boost::asio::awaitable<Result<void>> subscribe_stored_sessions(storage::BrokerStorage& storage,
                                                               router::MessageRouter& router,
                                                               auth::AuthProvider& auth,
                                                               router::SessionExpiry& expiry) {
    auto sessions = co_await storage::load_stored_sessions(storage);
    if (!sessions) co_return fail(sessions.error());
    std::size_t restored = 0;
    for (const storage::ClientSession& session : *sessions) {
        // Done before the subscription check, so that a session without subscriptions still
        // expires. A last_seen of 1000 s with an interval of 60 gives a deadline of 1060 s.
        if (session.expiry_interval && *session.expiry_interval != storage::kNeverExpires)
            expiry.schedule(session.client_id, storage::add_secs(session.last_seen, *session.expiry_interval));
        if (session.subscriptions.empty()) continue;
        auto made = co_await client_handler::connect::resubscribe_stored(router, auth, session, std::nullopt);
        if (!made) {
            QLOG_WARN(kTarget, fmt::format("Failed to restore the subscriptions of {}: {}", session.client_id,
                                           made.error().to_string()));
            continue;
        }
        // Follows the resubscription, and a session whose subscriptions were refused never gets
        // here, nor is it counted.
        router.restore_change_only_state(session.client_id, session.change_only_state);
        ++restored;
    }
    if (restored > 0)
        QLOG_INFO(kTarget, fmt::format("Restored the subscriptions of {} stored sessions", restored));
    co_return Result<void>{};
}

}  // namespace quenlo::broker::server
