// SUBSCRIBE and UNSUBSCRIBE: each filter checked, authorised and recorded in
// the router and the session; the SUBACK before the retained messages the
// new subscriptions receive.

#include "broker/client_handler/client_handler.hpp"

#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/router/message_router.hpp"
#include "broker/storage/broker_storage.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "quenlo::broker::client_handler::subscribe";

codec::ReasonCode granted_code(codec::QoS qos) { return static_cast<codec::ReasonCode>(codec::qos_value(qos)); }

}  // namespace

asio::awaitable<Handled> ClientHandler::handle_subscribe(codec::SubscribePacket subscribe) {
    const std::string& id = *client_id_;
    const config::BrokerConfig& cfg = *ctx_.config;
    const auto subscription_id = subscribe.properties.integer(codec::PropertyId::SubscriptionIdentifier);
    codec::SubackPacket ack{subscribe.packet_id, {}, {}};
    std::vector<std::pair<std::string, codec::SubscriptionOptions>> retained_for;
    bool session_changed = false;

    for (const auto& sub : subscribe.subscriptions) {
        const auto split = codec::split_shared_subscription(sub.filter);
        if (!codec::validate_topic_filter(split.filter) || (split.share_name && split.share_name->empty())) {
            ack.reason_codes.push_back(codec::ReasonCode::TopicFilterInvalid);
            continue;
        }
        if (split.share_name && !cfg.shared_subscription_available) {
            ack.reason_codes.push_back(codec::ReasonCode::SharedSubscriptionsNotSupported);
            continue;
        }
        const bool wildcard = split.filter.find_first_of("+#") != std::string_view::npos;
        if (wildcard && !cfg.wildcard_subscription_available) {
            ack.reason_codes.push_back(codec::ReasonCode::WildcardSubscriptionsNotSupported);
            continue;
        }
        if (!co_await ctx_.auth->authorize_subscribe(id, user_id_, sub.filter)) {
            QLOG_WARN(kTarget, fmt::format("Client {} not authorized to subscribe to {}", id, sub.filter));
            ack.reason_codes.push_back(codec::ReasonCode::NotAuthorized);
            continue;
        }
        const codec::QoS granted =
            codec::min_qos(sub.options.qos, codec::qos_from(cfg.maximum_qos).value_or(codec::QoS::ExactlyOnce));
        router::SubscribeRequest request;
        request.client_id = id;
        request.filter = sub.filter;
        request.subscription_id = subscription_id;
        request.no_local = sub.options.no_local;
        request.retain_as_published = sub.options.retain_as_published;
        request.protocol_version = version_;
        request.qos = granted;
        request.retain_handling = sub.options.retain_handling;
        auto added = ctx_.router->subscribe(request);
        if (!added) {
            ack.reason_codes.push_back(codec::ReasonCode::UnspecifiedError);
            continue;
        }
        ack.reason_codes.push_back(granted_code(granted));
        if (session_) {
            storage::StoredSubscription stored;
            stored.qos = granted;
            stored.no_local = sub.options.no_local;
            stored.retain_as_published = sub.options.retain_as_published;
            stored.retain_handling = sub.options.retain_handling;
            stored.subscription_id = subscription_id;
            stored.protocol_version = codec::version_level(version_);
            session_->subscriptions.insert_or_assign(sub.filter, stored);
            session_changed = true;
        }
        // Retained messages: not for shared subscriptions [MQTT-3.8.4-4 note],
        // handling 1 only for a new subscription, 2 never.
        const std::uint8_t rh = sub.options.retain_handling;
        if (!split.share_name && (rh == 0 || (rh == 1 && *added))) {
            codec::SubscriptionOptions options = sub.options;
            options.qos = granted;
            retained_for.emplace_back(std::string(split.filter), options);
        }
    }

    if (session_changed && ctx_.storage) {
        if (auto r = co_await ctx_.storage->store_session(*session_); !r) {
            QLOG_WARN(kTarget, fmt::format("Failed to store session: {}", r.error().to_string()));
        }
    }
    if (auto r = writer_.append(ack); !r) co_return Failure(r.error());

    for (const auto& [filter, options] : retained_for) {
        for (auto& retained : ctx_.router->retained_matching(filter)) {
            router::OutgoingMessage message;
            message.qos = codec::min_qos(retained.qos, options.qos);
            message.retain = true;
            message.protocol_version = version_;
            message.subscription_id = subscription_id;
            message.body = router::make_routed_body(std::move(retained));
            auto sent = co_await send_publish(message);
            if (!sent) co_return Failure(sent.error());
            if (*sent == SendOutcome::NoQuota) pending_.push_back(std::move(message));
        }
    }
    co_return Handled{};
}

asio::awaitable<Handled> ClientHandler::handle_unsubscribe(codec::UnsubscribePacket unsubscribe) {
    const std::string& id = *client_id_;
    codec::UnsubackPacket ack{unsubscribe.packet_id, {}, {}};
    bool session_changed = false;
    for (const auto& filter : unsubscribe.filters) {
        if (ctx_.router->unsubscribe(id, filter, std::nullopt)) {
            if (session_) {
                session_->remove_subscription(filter);
                session_changed = true;
            }
            ack.reason_codes.push_back(codec::ReasonCode::Success);
        } else {
            ack.reason_codes.push_back(codec::ReasonCode::NoSubscriptionExisted);
        }
    }
    if (session_changed && ctx_.storage) {
        if (auto r = co_await ctx_.storage->store_session(*session_); !r) {
            QLOG_WARN(kTarget, fmt::format("Failed to store session: {}", r.error().to_string()));
        }
    }
    if (auto r = writer_.append(ack); !r) co_return Failure(r.error());
    co_return Handled{};
}

}  // namespace quenlo::broker::client_handler
