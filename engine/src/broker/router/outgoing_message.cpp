/*
 * Turns an accepted PUBLISH into one shared immutable body and turns a subscriber's record back
 * into the PUBLISH it receives. The relative expiry interval becomes a fixed point in time when
 * the body is made, and to_publish() converts what is left of it back to seconds.
 */
#include "broker/router/outgoing_message.hpp"

#include <algorithm>
#include <chrono>

#include "codec/compact.hpp"

namespace quenlo::broker::router {

std::optional<std::uint32_t> RoutedBody::interval_left(storage::SystemTime now) const {
    // Exactly at expires_at the message still counts as unexpired, with 0 seconds left; only a
    // later time gives none.
    if (!expires() || now > expires_at) return std::nullopt;
    // Rounding up turns 59.2 s left into 60.
    const auto left = std::chrono::ceil<std::chrono::seconds>(expires_at - now).count();
    return static_cast<std::uint32_t>(std::min<std::int64_t>(left, UINT32_MAX));
}

std::shared_ptr<const RoutedBody> make_routed_body(codec::PublishPacket publish, const storage::NowFn* now) {
    publish.packet_id.reset();
    publish.dup = false;
    storage::SystemTime expires_at = RoutedBody::kNever;
    if (!publish.properties.empty()) {
        // One look at the properties: most routed messages carry some (the
        // sender's) and none of the three sought.
        bool publisher_only = false;
        for (const codec::Property& p : publish.properties) {
            if (p.id == codec::PropertyId::TopicAlias || p.id == codec::PropertyId::SubscriptionIdentifier) {
                // Only noted here, because removing inside the loop would change the list being
                // walked.
                publisher_only = true;
            } else if (p.id == codec::PropertyId::MessageExpiryInterval && expires_at == RoutedBody::kNever) {
                if (const auto* interval = std::get_if<std::uint32_t>(&p.value))
                    expires_at = storage::add_secs(now ? (*now)() : storage::system_now(), *interval);
            }
        }
        if (publisher_only) {
            publish.properties.remove(codec::PropertyId::TopicAlias);
            publish.properties.remove(codec::PropertyId::SubscriptionIdentifier);
        }
    }
    return std::make_shared<const RoutedBody>(std::move(publish), expires_at);
}

// The time point is copied, as computing it again from the interval would restart the countdown.
std::shared_ptr<const RoutedBody> rebody(const RoutedBody& like, codec::PublishPacket publish) {
    return std::make_shared<const RoutedBody>(std::move(publish), like.expires_at);
}

std::size_t message_bytes(const OutgoingMessage& message) {
    if (message.bytes != 0) return message.bytes;
    return message.body ? codec::value_bytes(*message.body) : 0;
}

OutgoingMessage OutgoingMessage::from_publish(codec::PublishPacket publish, codec::ProtocolVersion version) {
    OutgoingMessage m;
    // QoS and retain are read before the move below empties `publish`.
    m.qos = publish.qos;
    m.retain = publish.retain;
    m.protocol_version = version;
    m.body = make_routed_body(std::move(publish));
    return m;
}

codec::PublishPacket OutgoingMessage::to_publish(const storage::NowFn* now) const {
    codec::PublishPacket p = *body;
    p.qos = qos;
    p.retain = retain;
    p.dup = sent_as.has_value() && qos != codec::QoS::AtMostOnce;
    p.packet_id.reset();
    if (subscription_id) (void)p.properties.add_subscription_identifier(*subscription_id);
    if (body->expires()) {
        // Counted on from here (the offline queue, an in-flight record): what is left of it now.
        p.properties.remove(codec::PropertyId::MessageExpiryInterval);
        (void)p.properties.add_integer(codec::PropertyId::MessageExpiryInterval,
                                       body->interval_left(now ? (*now)() : storage::system_now()).value_or(0));
    }
    return p;
}

}  // namespace quenlo::broker::router
