// BridgeConnection: messages across the bridge. Outbound: forward_message
// maps a message into the outbound queue, which the sender drains
// (outbound_sender.hpp). Inbound: the remote subscriptions and their callback.
#include "broker/bridge/bridge_connection.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "broker/bridge/inbound_message.hpp"
#include "broker/bridge/log_target.hpp"
#include "broker/bridge/topic_mapping.hpp"
#include "broker/router/async_routing.hpp"
#include "client/direct/client_state.hpp"
#include "codec/sender_properties.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace asio = boost::asio;

std::string_view qos_name(config::QoS q) { return config::kQoSNames[static_cast<std::size_t>(q)]; }

asio::awaitable<void> route_inbound(std::shared_ptr<router::MessageRouter> router, codec::PublishPacket publish) {
    auto routed = co_await router::route_message(*router, std::move(publish), std::nullopt, false);
    (void)routed;
}

// Whether the client already holds this filter: it sends its subscriptions
// again itself after a reconnection.
bool holds_subscription(client::MqttClient& client, const std::string& filter) {
    auto& state = client.state();
    std::lock_guard lock(state.mutex);
    return std::ranges::any_of(state.active_subscriptions,
                               [&](const client::direct::ActiveSubscription& s) { return s.filter == filter; });
}

}  // namespace

BridgeResult<void> BridgeConnection::forward_message(const codec::PublishPacket& message,
                                                    router::SlowSubscribers* slow) {
    const bool running = running_.load();
    const bool connected = client_->is_connected();
    QLOG_DEBUG(kConnectionTarget, "forward_message called",
               {{"bridge", config_.name},
                {"topic", message.topic.str()},
                {"running", running ? "true" : "false"},
                {"connected", connected ? "true" : "false"}});
    if (!running) return {};
    auto route = map_outbound(config_.topics, message.topic.view());
    if (!route) {
        QLOG_DEBUG(kConnectionTarget, "no matching topic pattern found",
                   {{"bridge", config_.name}, {"topic", message.topic.str()}});
        return {};
    }
    QLOG_DEBUG(kConnectionTarget, "topic matched, queued for the sender",
               {{"bridge", config_.name}, {"local_topic", message.topic.str()}, {"remote_topic", route->remote_topic}});
    if (echoed(route->remote_topic)) echoes_.expect(route->remote_topic, message.payload.view());
    codec::PublishPacket mapped;
    mapped.topic = route->remote_topic == message.topic.view() ? message.topic : codec::SharedString(route->remote_topic);
    mapped.payload = message.payload;
    mapped.qos = route->qos;
    mapped.retain = message.retain;
    // This broker's stamps name its own clients: they stay here.
    mapped.properties = message.properties;
    codec::strip_sender_properties(mapped.properties);
    if (pending_->push(std::move(mapped), connected) == PendingQueue::Pushed::Held && slow) slow->push_back(pending_);
    return {};
}

asio::awaitable<void> BridgeConnection::on_connected(BrokerTarget target, std::string address) {
    {
        std::lock_guard lock(status_mutex_);
        set_connected_locked(true);
        status_.last_error.reset();
        status_.current_broker = std::move(address);
        status_.on_primary = target.is_primary();
        active_broker_ = target;
    }
    if (const std::size_t queued = pending_->size() + sender_->waiting(); queued > 0)
        QLOG_INFO(kConnectionTarget, "flushing pending messages after connection established",
                  {{"bridge", config_.name}, {"count", std::to_string(queued)}});
    sender_->wake();
    co_return;
}

bool BridgeConnection::echoed(std::string_view remote_topic) const {
    if (config_.protocol_version == config::BridgeProtocolVersion::mqttv50) return false;  // subscribed with no local
    return std::ranges::any_of(config_.topics, [&](const config::TopicMapping& mapping) {
        return is_inbound(mapping) && codec::topic_matches_filter(remote_topic, remote_filter(mapping));
    });
}

asio::awaitable<Result<void>> BridgeConnection::subscribe_remote_topics() {
    const auto executor = executor_;
    std::weak_ptr<BridgeConnection> weak = weak_from_this();
    for (const auto& mapping : config_.topics) {
        if (!is_inbound(mapping)) continue;
        const std::string filter = remote_filter(mapping);
        if (holds_subscription(*client_, filter)) continue;
        codec::SubscriptionOptions options;
        options.qos = to_codec_qos(mapping.qos);
        // Our own forwarded messages must not come back to us.
        options.no_local = config_.protocol_version != config::BridgeProtocolVersion::mqttv311;
        auto on_message = [weak, executor, prefix = mapping.local_prefix](codec::PublishPacket received) {
            auto self = weak.lock();
            if (!self) return;
            self->messages_received_.fetch_add(1);
            self->bytes_received_.fetch_add(received.payload.size());
            if (self->echoes_.consume(received.topic.view(), received.payload.view())) {
                QLOG_DEBUG(kConnectionTarget, "echo of a forwarded message, not routed",
                           {{"bridge", self->config_.name}, {"topic", received.topic.str()}});
                return;
            }
            runtime::spawn(executor, route_inbound(self->router_, to_local_publish(std::move(received), prefix)));
        };
        auto subscribed = co_await client_->subscribe(filter, options, std::move(on_message));
        if (!subscribed) co_return fail(subscribed.error());
        QLOG_INFO(kConnectionTarget, fmt::format("Bridge '{}' subscribed to remote topic: {} (QoS: {})", config_.name,
                                                 filter, qos_name(mapping.qos)));
    }
    co_return Result<void>{};
}

}  // namespace quenlo::broker::bridge
