/*
 * Fills a fresh packet field by field from the received one, so the remote connection's DUP flag
 * and packet identifier are left behind without being cleared.
 */
#include "broker/bridge/inbound_message.hpp"

#include "broker/bridge/topic_mapping.hpp"
#include "codec/sender_properties.hpp"

namespace quenlo::broker::bridge {

codec::PublishPacket to_local_publish(codec::PublishPacket received, const std::optional<std::string>& local_prefix) {
    codec::PublishPacket out;
    out.topic = codec::SharedString(local_topic(local_prefix, received.topic.view()));
    out.payload = std::move(received.payload);
    out.qos = received.qos;
    out.retain = received.retain;
    out.properties = std::move(received.properties);
    // A topic alias has meaning only on the connection it arrived on, and a subscription
    // identifier only for the bridge's own subscription.
    out.properties.remove(codec::PropertyId::TopicAlias);
    out.properties.remove(codec::PropertyId::SubscriptionIdentifier);
    codec::strip_sender_properties(out.properties);
    return out;
}

}  // namespace quenlo::broker::bridge
