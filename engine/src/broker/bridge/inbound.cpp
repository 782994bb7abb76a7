// BridgeConnection: inbound. The remote subscriptions of the inbound mappings
// and the routing of what the remote broker sends on them.
//
// Received messages are routed one at a time, in the order they arrived, on
// the client's reading task: nothing more is read from the remote broker
// until the message before is in its subscribers' channels. A subscriber
// that falls behind on QoS 1 or 2 traffic holds the bridge back as it holds a
// publishing connection back (its QoS 0 copies are dropped when its channel
// is full), so the remote broker is held back in turn by TCP, and what waits
// here is one message, not a queue.
#include "broker/bridge/bridge_connection.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "broker/bridge/inbound_message.hpp"
#include "broker/bridge/log_target.hpp"
#include "broker/bridge/topic_mapping.hpp"
#include "broker/client_handler/channel_outbox.hpp"
#include "broker/client_handler/client_handler.hpp"
#include "broker/router/async_routing.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace asio = boost::asio;

std::string_view qos_name(config::QoS q) { return config::kQoSNames[static_cast<std::size_t>(q)]; }

// Waits until each subscriber a message was queued past the capacity for is
// down to its mark, or has drained nothing for as long as a publisher would
// wait: such a subscriber is marked stalled, and its overflow goes to its
// offline queue from then on, as for any publisher.
asio::awaitable<void> wait_for_subscribers(const router::SlowSubscribers& slow) {
    using namespace asio::experimental::awaitable_operators;
    for (const auto& outbox : slow) {
        auto* channel = dynamic_cast<client_handler::ChannelOutbox*>(outbox.get());
        if (!channel || channel->sender().drained()) continue;
        asio::steady_timer bound(co_await asio::this_coro::executor, client_handler::ClientHandler::kSlowSubscriberWait);
        boost::system::error_code timer_ec;
        auto waited = co_await (channel->sender().wait_drained() ||
                                bound.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
        if (waited.index() == 1) channel->mark_stalled();
    }
}

}  // namespace

std::vector<InboundRoute> inbound_routes(const std::vector<config::TopicMapping>& mappings) {
    std::vector<InboundRoute> routes;
    for (const auto& mapping : mappings) {
        if (is_inbound(mapping)) routes.push_back({remote_filter(mapping), mapping.local_prefix});
    }
    return routes;
}

void BridgeConnection::receive_on_reader() {
    client_->set_message_receiver([weak = weak_from_this()](codec::PublishPacket received) {
        return receive(weak, std::move(received));
    });
}

asio::awaitable<void> BridgeConnection::receive(std::weak_ptr<BridgeConnection> weak, codec::PublishPacket received) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->route_inbound(std::move(received));
}

asio::awaitable<void> BridgeConnection::route_inbound(codec::PublishPacket received) {
    messages_received_.fetch_add(1, std::memory_order_relaxed);
    bytes_received_.fetch_add(received.payload.size(), std::memory_order_relaxed);
    if (echoes_expected_.load() && echoes_.consume(received.topic.view(), received.payload.view())) {
        QLOG_DEBUG(kConnectionTarget, "echo of a forwarded message, not routed",
                   {{"bridge", config_.name}, {"topic", received.topic.str()}});
        co_return;
    }
    // One local copy per inbound mapping whose remote filter takes the topic.
    const InboundRoute* last = nullptr;
    for (const InboundRoute& route : inbound_) {
        if (!codec::topic_matches_filter(received.topic.view(), route.remote_filter)) continue;
        if (last) co_await route_locally(to_local_publish(received, last->local_prefix));
        last = &route;
    }
    if (last) co_await route_locally(to_local_publish(std::move(received), last->local_prefix));
}

asio::awaitable<void> BridgeConnection::route_locally(codec::PublishPacket publish) {
    router::SlowSubscribers slow;
    // Offered to no bridge, and not sent on to another broker's bridge.
    (void)co_await router::route_message(*router_, std::move(publish), std::nullopt, false, &slow);
    if (!slow.empty()) co_await wait_for_subscribers(slow);
}

bool BridgeConnection::echoed(std::string_view remote_topic) const {
    if (!echoes_expected_.load()) return false;
    return std::ranges::any_of(inbound_, [&](const InboundRoute& route) {
        return codec::topic_matches_filter(remote_topic, route.remote_filter);
    });
}

asio::awaitable<Result<void>> BridgeConnection::subscribe_remote_topics() {
    // "mqttv31" speaks MQTT 5 too.
    const bool v5 = config_.protocol_version != config::BridgeProtocolVersion::mqttv311;
    Result<void> outcome;
    for (const auto& mapping : config_.topics) {
        if (!is_inbound(mapping)) continue;
        const std::string filter = remote_filter(mapping);
        // The client sends its subscriptions again itself after a reconnection.
        if (client_->has_subscription(filter)) continue;
        codec::SubscriptionOptions options;
        options.qos = to_codec_qos(mapping.qos);
        // Our own forwarded messages must not come back to us, and a retained
        // message keeps its flag on the way here.
        options.no_local = v5;
        options.retain_as_published = v5;
        // Messages go to the receiver set at construction, not to a callback.
        auto subscribed = co_await client_->subscribe(filter, options, [](codec::PublishPacket) {});
        if (!subscribed) {
            if (outcome) outcome = fail(subscribed.error());
            // The connection ended: the caller says why, once.
            if (!client_->is_connected()) break;
            // Every filter is still tried, so that each refused one is named.
            QLOG_ERROR(kConnectionTarget, fmt::format("Bridge '{}' connection failed: {}", config_.name,
                                                      BridgeError::client(subscribed.error()).to_string()));
            continue;
        }
        QLOG_INFO(kConnectionTarget, fmt::format("Bridge '{}' subscribed to remote topic: {} (QoS: {})", config_.name,
                                                 filter, qos_name(mapping.qos)));
    }
    co_return outcome;
}

}  // namespace quenlo::broker::bridge
