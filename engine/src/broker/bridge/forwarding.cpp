// BridgeConnection: messages across the bridge. Outbound: forward_message
// maps a message into the outbound queue, which the sender drains
// (outbound_sender.hpp). Inbound: inbound.cpp.
#include "broker/bridge/bridge_connection.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "broker/bridge/inbound_message.hpp"
#include "broker/bridge/log_target.hpp"
#include "broker/bridge/topic_mapping.hpp"
#include "broker/router/async_routing.hpp"
#include "codec/sender_properties.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace asio = boost::asio;

}  // namespace

// Each path returns success: a stopped bridge or an unmapped topic is a normal outcome for the
// caller, not an error. The function ends at the queue and does not wait for the remote broker.
// Back-pressure travels through `slow`, which may be null.
BridgeResult<void> BridgeConnection::forward_message(const codec::PublishPacket& message,
                                                    router::SlowSubscribers* slow) {
    const bool running = running_.load();
    // Being disconnected does not stop the message here. The flag is only logged and passed to the
    // queue with the push.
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
    // The echo must be expected before the push: once queued, the message can be sent and come
    // back at any time, and route_inbound would route it as new if nothing were registered yet.
    // The remote topic is used because that is the topic the returning copy carries.
    if (echoed(route->remote_topic)) echoes_.expect(route->remote_topic, message.payload.view());
    // Built from a default packet rather than a copy, so the publisher's packet identifier and DUP
    // flag are not carried over to the remote connection.
    codec::PublishPacket mapped;
    // An unchanged topic shares the existing string; a new one is built only when the mapping
    // alters it.
    mapped.topic = route->remote_topic == message.topic.view() ? message.topic : codec::SharedString(route->remote_topic);
    mapped.payload = message.payload;
    mapped.qos = route->qos;
    mapped.retain = message.retain;
    // This broker's stamps name its own clients: they stay here.
    mapped.properties = message.properties;
    codec::strip_sender_properties(mapped.properties);
    // A null `slow` skips the report alone, since the push has already been made by then.
    if (pending_->push(std::move(mapped), connected) == PendingQueue::Pushed::Held && slow) slow->push_back(pending_);
    return {};
}

asio::awaitable<void> BridgeConnection::on_connected(BrokerTarget target, std::string address) {
    {
        // All of these fields change under one lock, so that health_check, which reads
        // active_broker_ under the same mutex, cannot see a half-updated connection.
        std::lock_guard lock(status_mutex_);
        set_connected_locked(true);
        status_.last_error.reset();
        status_.current_broker = std::move(address);
        status_.on_primary = target.is_primary();
        active_broker_ = target;
    }
    // The count serves only the log line. The wake below is unconditional, so a message queued
    // after the count was taken is not left out.
    if (const std::size_t queued = pending_->size() + sender_->waiting(); queued > 0)
        QLOG_INFO(kConnectionTarget, "flushing pending messages after connection established",
                  {{"bridge", config_.name}, {"count", std::to_string(queued)}});
    sender_->wake();
    co_return;
}

}  // namespace quenlo::broker::bridge
