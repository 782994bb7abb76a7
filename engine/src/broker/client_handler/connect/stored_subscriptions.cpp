/*
 * Makes a resumed session's stored subscriptions again in the router, each only once its user is
 * authorised anew for the filter, and returns the filters refused.
 */
#include "broker/client_handler/connect/stored_subscriptions.hpp"

#include "broker/auth/auth_provider.hpp"
#include "broker/router/message_router.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler::connect {

boost::asio::awaitable<Result<std::vector<std::string>>> resubscribe_stored(
    router::MessageRouter& router, auth::AuthProvider& auth, const storage::ClientSession& session,
    std::optional<codec::ProtocolVersion> version) {
    const std::string& id = session.client_id;
    std::vector<std::string> dropped;
    // The loop suspends at each authorisation, so the session must outlive it and its
    // subscriptions stay unchanged meanwhile.
    for (const auto& [filter, sub] : session.subscriptions) {
        if (!co_await auth.authorize_subscribe(id, session.user_id, filter)) {
            QLOG_WARN("quenlo::broker::client_handler::connect",
                      "Dropping subscription on session restore: no longer authorized",
                      {{"client_id", id}, {"topic_filter", filter}});
            // Only reported here: restore_session takes it out of the session and the router.
            dropped.push_back(filter);
            continue;
        }
        router::SubscribeRequest request;
        request.client_id = id;
        request.filter = filter;
        request.subscription_id = sub.subscription_id;
        request.no_local = sub.no_local;
        request.retain_as_published = sub.retain_as_published;
        // The connection's version wins; without one, a stored 4 gives V311 and any other number
        // V5.
        request.protocol_version =
            version.value_or(sub.protocol_version == 4 ? codec::ProtocolVersion::V311 : codec::ProtocolVersion::V5);
        request.change_only = sub.change_only;
        request.qos = sub.qos;
        request.retain_handling = sub.retain_handling;
        // Unlike a refused filter, a router error ends the whole restore.
        if (auto r = router.subscribe(request); !r) co_return fail(r.error());
    }
    co_return dropped;
}

}  // namespace quenlo::broker::client_handler::connect
