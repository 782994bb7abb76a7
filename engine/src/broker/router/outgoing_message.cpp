#include "broker/router/outgoing_message.hpp"

#include "codec/compact.hpp"

namespace quenlo::broker::router {

std::shared_ptr<const codec::PublishPacket> make_routed_body(codec::PublishPacket publish) {
    publish.packet_id.reset();
    publish.dup = false;
    if (!publish.properties.empty()) {
        publish.properties.remove(codec::PropertyId::TopicAlias);
        publish.properties.remove(codec::PropertyId::SubscriptionIdentifier);
    }
    return std::make_shared<const codec::PublishPacket>(std::move(publish));
}

std::size_t message_bytes(const OutgoingMessage& message) {
    if (message.bytes != 0) return message.bytes;
    return message.body ? codec::value_bytes(*message.body) : 0;
}

OutgoingMessage OutgoingMessage::from_publish(codec::PublishPacket publish, codec::ProtocolVersion version) {
    OutgoingMessage m;
    m.qos = publish.qos;
    m.retain = publish.retain;
    m.protocol_version = version;
    m.body = make_routed_body(std::move(publish));
    return m;
}

codec::PublishPacket OutgoingMessage::to_publish() const {
    codec::PublishPacket p = *body;
    p.qos = qos;
    p.retain = retain;
    p.dup = sent_as.has_value() && qos != codec::QoS::AtMostOnce;
    p.packet_id.reset();
    if (subscription_id) (void)p.properties.add_subscription_identifier(*subscription_id);
    return p;
}

}  // namespace quenlo::broker::router
