// BridgeConnection: messages across the bridge. Outbound: forward_message,
// the publish task, the pending queue and its flush after a connection.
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

}  // namespace

BridgeResult<void> BridgeConnection::forward_message(const codec::PublishPacket& message) {
    const bool running = running_.load();
    const bool connected = client_->is_connected();
    QLOG_DEBUG(kConnectionTarget, "forward_message called",
               {{"bridge", config_.name},
                {"topic", message.topic.str()},
                {"running", running ? "true" : "false"},
                {"connected", connected ? "true" : "false"}});
    if (!running) return {};
    if (!connected) {
        queue_pending(message);
        return {};
    }
    auto route = map_outbound(config_.topics, message.topic.view());
    if (!route) {
        QLOG_DEBUG(kConnectionTarget, "no matching topic pattern found",
                   {{"bridge", config_.name}, {"topic", message.topic.str()}});
        return {};
    }
    QLOG_DEBUG(kConnectionTarget, "topic matched, spawning publish task",
               {{"bridge", config_.name}, {"local_topic", message.topic.str()}, {"remote_topic", route->remote_topic}});
    if (echoed(route->remote_topic)) echoes_.expect(route->remote_topic, message.payload.view());
    client::PublishOptions options;
    options.qos = route->qos;
    options.retain = message.retain;
    // This broker's stamps name its own clients: they stay here.
    options.properties = message.properties;
    codec::strip_sender_properties(options.properties);
    runtime::spawn(executor_, [](std::shared_ptr<BridgeConnection> self, std::string topic, codec::SharedBytes payload,
                                 client::PublishOptions options) -> asio::awaitable<void> {
        const std::uint64_t length = payload.size();
        QLOG_DEBUG(kConnectionTarget, "publish task started", {{"bridge", self->config_.name}, {"topic", topic}});
        auto published = co_await self->client_->publish(topic, std::move(payload), std::move(options));
        if (published) {
            QLOG_DEBUG(kConnectionTarget, "publish succeeded", {{"bridge", self->config_.name}, {"topic", topic}});
            self->messages_sent_.fetch_add(1);
            self->bytes_sent_.fetch_add(length);
        } else {
            QLOG_ERROR(kConnectionTarget, "publish failed",
                       {{"bridge", self->config_.name}, {"topic", topic}, {"error", published.error().to_string()}});
        }
    }(shared_from_this(), std::move(route->remote_topic), message.payload, std::move(options)));
    return {};
}

void BridgeConnection::queue_pending(codec::PublishPacket message) {
    if (pending_.push(std::move(message)))
        QLOG_WARN(kConnectionTarget, "pending message queue full, dropping oldest message", {{"bridge", config_.name}});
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
    auto queued = pending_.take_all();
    if (queued.empty()) co_return;
    QLOG_INFO(kConnectionTarget, "flushing pending messages after connection established",
              {{"bridge", config_.name}, {"count", std::to_string(queued.size())}});
    for (const auto& message : queued) {
        if (auto forwarded = forward_message(message); !forwarded) {
            QLOG_WARN(
                kConnectionTarget, "failed to forward pending message",
                {{"bridge", config_.name}, {"topic", message.topic.str()}, {"error", forwarded.error().to_string()}});
        }
    }
}

}  // namespace quenlo::broker::bridge
