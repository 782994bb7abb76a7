/*
 * Turns one session lookup into the three-way answer the clean-up acts on, keeping a failed read
 * apart from an absent session.
 */
#include "broker/storage/stale_sessions.hpp"

#include "log/log.hpp"

namespace quenlo::broker::storage {

// The client id is taken by value so that the coroutine owns it across the suspension and can
// still log it.
boost::asio::awaitable<SessionLiveness> stored_session_liveness(BrokerStorage& storage, std::string client_id) {
    auto session = co_await storage.get_session(client_id);
    if (!session) {
        QLOG_WARN("quenlo::broker::storage", "Keeping the subscriptions of " + client_id +
                                                 " until the next clean-up: its stored session could not be read: " +
                                                 session.error().to_string());
        co_return SessionLiveness::Unknown;
    }
    // get_session has already removed an expired session and reported none.
    co_return *session ? SessionLiveness::Live : SessionLiveness::Stale;
}

}  // namespace quenlo::broker::storage
