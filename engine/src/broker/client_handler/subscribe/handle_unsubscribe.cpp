#include <fmt/format.h>

#include "broker/client_handler/subscribe/session_store.hpp"
#include "broker/client_handler/subscribe/subscribe_handlers.hpp"
#include "broker/router/message_router.hpp"
#include "broker/storage/client_session.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler::subscribe {

// No authorisation and no filter check: a filter the client holds no
// subscription for, well formed or not, gets 0x11.
boost::asio::awaitable<Outcome> handle_unsubscribe(SubscriptionContext& ctx, const codec::UnsubscribePacket& packet) {
    codec::UnsubackPacket unsuback;
    unsuback.packet_id = packet.packet_id;
    std::vector<std::string_view> removed_filters;  // from the session, in one update
    for (const std::string& filter : packet.filters) {
        const bool removed = ctx.router.unsubscribe(ctx.client_id, filter, ctx.inbound_flow);
        if (removed) removed_filters.push_back(filter);
        unsuback.reason_codes.push_back(removed ? codec::ReasonCode::Success
                                                : codec::ReasonCode::NoSubscriptionExisted);
    }
    if (!removed_filters.empty() && ctx.session) {
        storage::SubscriptionChanges changes;
        changes.removed.assign(removed_filters.begin(), removed_filters.end());
        co_await change_session(ctx, std::move(changes), "Failed to store session: {}");
    }
    if (ctx.protocol_version == codec::ProtocolVersion::V311) unsuback.reason_codes.clear();
    co_return Outcome::reply(std::move(unsuback));
}

boost::asio::awaitable<void> handle_flow_closed(SubscriptionContext& ctx, std::uint64_t flow_id) {
    if (ctx.client_id.empty()) co_return;
    const std::vector<std::string> filters = ctx.router.remove_flow_subscriptions(ctx.client_id, flow_id);
    if (filters.empty()) co_return;
    QLOG_DEBUG("quenlo::broker::client_handler::subscribe", "Removed flow-bound subscriptions on flow close",
               {{"client_id", ctx.client_id},
                {"flow_id", std::to_string(flow_id)},
                {"count", std::to_string(filters.size())}});
    if (!ctx.session) co_return;
    // The router names filters without their "$share/{group}/" prefix; the
    // session keys them as sent, so its entries are matched by flow instead.
    if (!*ctx.session) co_return;
    storage::SubscriptionChanges changes;
    for (const auto& [filter, sub] : (*ctx.session)->subscriptions)
        if (sub.flow_id == flow_id) changes.removed.push_back(filter);
    co_await change_session(ctx, std::move(changes), "Failed to store session after flow close: {}");
}

}  // namespace quenlo::broker::client_handler::subscribe
