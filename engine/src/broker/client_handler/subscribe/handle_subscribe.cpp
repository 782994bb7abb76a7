// SUBSCRIBE: every filter is handled completely (checks, router, retained
// replay queued) before the next is looked at; nothing is rolled back when a
// later filter ends the handling. The session records the packet's
// subscriptions in one update at its end. The retained messages are sent
// by the connection after the SUBACK (retained_replay.hpp), all of them.
//
// Refusal codes, first failing check wins:
//   0x8F  invalid filter, "$share/" without a share name or with an empty one,
//         share name with "+" or "#"
//   0x9E  shared subscription while shared subscriptions are announced unavailable
//   0xA2  wildcard filter while wildcard subscriptions are announced unavailable
//   0xA1  Subscription Identifier while they are announced unavailable
//   0x87  refused by the authentication provider
//   0x97  the per-client subscription quota is reached (re-subscribing is always allowed)
// A No Local shared subscription is a protocol error that ends the connection.

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "broker/auth/auth_provider.hpp"
#include "broker/client_handler/log_target.hpp"
#include "broker/client_handler/subscribe/subscribe_handlers.hpp"
#include "broker/client_handler/subscribe/session_store.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/router/message_router.hpp"
#include "broker/storage/broker_storage.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler::subscribe {
namespace {

constexpr std::string_view kSharePrefix = "$share/";
constexpr std::size_t kFiltersPerTurn = 256;

using codec::ReasonCode;

ReasonCode granted_code(codec::QoS q) { return static_cast<ReasonCode>(codec::qos_value(q)); }

bool change_only_applies(const config::BrokerConfig& config, std::string_view filter) {
    const auto& c = config.change_only_delivery_config;
    if (!c.enabled) return false;
    return std::any_of(c.topic_patterns.begin(), c.topic_patterns.end(),
                       [&](const std::string& pattern) { return codec::topic_matches_filter(filter, pattern); });
}

// The checks of one filter before anything changes; the refusal code or none.
std::optional<ReasonCode> refusal(const SubscriptionContext& ctx, std::string_view text,
                                  const codec::SharedSubscription& split, bool has_subscription_id) {
    if (!codec::validate_topic_filter(split.filter)) {
        QLOG_WARN(kSubscribeTarget, fmt::format("Client {} sent invalid topic filter: {}", ctx.client_id, text));
        return ReasonCode::TopicFilterInvalid;
    }
    const bool shared = text.starts_with(kSharePrefix);
    if (shared) {
        // A share name is at least one character [MQTT-4.8.2-1].
        if (!split.share_name || split.share_name->empty()) {
            QLOG_WARN(kSubscribeTarget,
                      fmt::format("Client {} sent malformed shared subscription: {}", ctx.client_id, text));
            return ReasonCode::TopicFilterInvalid;
        }
        if (split.share_name->find_first_of("+#") != std::string_view::npos) {
            QLOG_WARN(kSubscribeTarget, fmt::format("Client {} sent shared subscription with invalid ShareName: {}",
                                                    ctx.client_id, text));
            return ReasonCode::TopicFilterInvalid;
        }
    }
    // What the CONNACK announced as unavailable is refused, not silently served.
    if (shared && !ctx.config.shared_subscription_available) return ReasonCode::SharedSubscriptionsNotSupported;
    if (split.filter.find_first_of("+#") != std::string_view::npos && !ctx.config.wildcard_subscription_available)
        return ReasonCode::WildcardSubscriptionsNotSupported;
    if (has_subscription_id && !ctx.config.subscription_identifier_available)
        return ReasonCode::SubscriptionIdentifiersNotSupported;
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Outcome> handle_subscribe(SubscriptionContext& ctx, const codec::SubscribePacket& packet) {
    std::optional<std::uint32_t> subscription_id;
    if (const auto ids = packet.properties.subscription_identifiers(); !ids.empty()) subscription_id = ids.front();
    const std::uint64_t quota = ctx.config.max_subscriptions_per_client;

    // The session takes the packet's subscriptions in one update, also when a
    // later filter ends the handling: a copy of the whole record per filter
    // would make a client's subscribing quadratic in what it holds.
    std::vector<std::pair<std::string_view, storage::StoredSubscription>> recorded;
    auto record_in_session = [&]() -> boost::asio::awaitable<void> {
        if (recorded.empty()) co_return;
        storage::SubscriptionChanges changes;
        for (auto& [filter, stored] : recorded) changes.set.insert_or_assign(std::string(filter), std::move(stored));
        co_await change_session(ctx, std::move(changes), "Failed to store session: {}");
    };

    std::vector<ReasonCode> codes;
    codes.reserve(packet.subscriptions.size());
    std::size_t handled = 0;
    for (const codec::TopicSubscription& sub : packet.subscriptions) {
        const std::string& text = sub.filter;
        const codec::SubscriptionOptions& opt = sub.options;
        // A packet may carry thousands of filters: the other connections of
        // this thread get a turn between runs of them.
        if (++handled % kFiltersPerTurn == 0)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);

        if (opt.no_local && text.starts_with(kSharePrefix)) {
            QLOG_WARN(kSubscribeTarget,
                      fmt::format("Client {} set NoLocal on shared subscription {}", ctx.client_id, text));
            co_await record_in_session();
            MqttError error = MqttError::protocol("NoLocal on shared subscription");
            if (ctx.protocol_version != codec::ProtocolVersion::V5) co_return Outcome::end(std::move(error));
            co_return Outcome::end(std::move(error), codec::DisconnectPacket{ReasonCode::ProtocolError, {}});
        }

        const codec::SharedSubscription split = codec::split_shared_subscription(text);
        if (auto code = refusal(ctx, text, split, subscription_id.has_value())) {
            codes.push_back(*code);
            continue;
        }
        const std::optional<std::string_view> user =
            ctx.user_id ? std::optional<std::string_view>(*ctx.user_id) : std::nullopt;
        if (!co_await ctx.auth.authorize_subscribe(ctx.client_id, user, text)) {
            codes.push_back(ReasonCode::NotAuthorized);
            continue;
        }
        if (quota > 0 && !ctx.router.client_has_subscription(ctx.client_id, split.filter)) {
            const std::size_t held = ctx.router.client_subscription_count(ctx.client_id);
            if (held >= quota) {
                QLOG_DEBUG(kSubscribeTarget,
                           fmt::format("Client {} subscription quota exceeded ({}/{})", ctx.client_id, held, quota));
                codes.push_back(ReasonCode::QuotaExceeded);
                continue;
            }
        }

        const codec::QoS granted =
            codec::min_qos(opt.qos, codec::qos_from(std::min<std::uint8_t>(ctx.config.maximum_qos, 2)).value());
        const bool change_only = change_only_applies(ctx.config, text);

        router::SubscribeRequest request;
        request.flow_id = ctx.inbound_flow;
        request.client_id = ctx.client_id;
        request.filter = text;
        request.subscription_id = subscription_id;
        request.no_local = opt.no_local;
        request.retain_as_published = opt.retain_as_published;
        request.protocol_version = ctx.protocol_version;
        request.change_only = change_only;
        request.qos = granted;
        request.retain_handling = opt.retain_handling;
        const Result<bool> added = ctx.router.subscribe(request);
        if (!added) {
            co_await record_in_session();
            co_return Outcome::end(added.error());
        }

        if (ctx.session) {
            storage::StoredSubscription stored;
            stored.qos = granted;
            stored.no_local = opt.no_local;
            stored.retain_as_published = opt.retain_as_published;
            stored.retain_handling = opt.retain_handling;
            stored.subscription_id = subscription_id;
            stored.protocol_version = codec::version_level(ctx.protocol_version);
            stored.change_only = change_only;
            stored.flow_id = ctx.inbound_flow;
            recorded.emplace_back(text, stored);
        }

        // Retained messages are not sent for a new shared subscription [MQTT-3.8.4-4].
        const bool replay = !split.share_name && (opt.retain_handling == 0 || (opt.retain_handling == 1 && *added));
        if (replay) ctx.replays.start(ctx.router, text, granted, ctx.protocol_version, subscription_id);

        codes.push_back(granted_code(granted));
    }
    co_await record_in_session();

    codec::SubackPacket suback;
    suback.packet_id = packet.packet_id;
    if (ctx.protocol_version == codec::ProtocolVersion::V5 && ctx.request_problem_information) {
        auto any = [&](ReasonCode c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); };
        if (any(ReasonCode::NotAuthorized))
            (void)suback.properties.add_string(codec::PropertyId::ReasonString, "One or more subscriptions not authorized");
        else if (any(ReasonCode::QuotaExceeded))
            (void)suback.properties.add_string(codec::PropertyId::ReasonString, "Subscription quota exceeded");
    }
    suback.reason_codes = std::move(codes);
    co_return Outcome::reply(std::move(suback));
}

}  // namespace quenlo::broker::client_handler::subscribe
