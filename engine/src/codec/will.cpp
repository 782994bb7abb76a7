/*
 * Turns a stored will into an ordinary PUBLISH packet. will_to_publish copies the message fields
 * and leaves the properties to will_properties_to_publish_properties, which translates the named
 * fields into a property list.
 */
#include "codec/will.hpp"

#include "codec/packet.hpp"

namespace quenlo::codec {

Properties will_properties_to_publish_properties(const WillProperties& w) {
    // Values of a WillProperties record always fit their properties, so the
    // checked adds cannot fail here.
    Properties p;
    // The condition tests presence, not value: an indicator that is set to false is still sent, as
    // 0, while an absent one adds nothing.
    if (w.payload_format_indicator) {
        (void)p.add_integer(PropertyId::PayloadFormatIndicator, *w.payload_format_indicator ? 1 : 0);
    }
    if (w.message_expiry_interval) (void)p.add_integer(PropertyId::MessageExpiryInterval, *w.message_expiry_interval);
    if (w.content_type) (void)p.add_string(PropertyId::ContentType, SharedString(*w.content_type));
    if (w.response_topic) (void)p.add_string(PropertyId::ResponseTopic, SharedString(*w.response_topic));
    if (w.correlation_data) (void)p.add_binary(PropertyId::CorrelationData, *w.correlation_data);
    // Pairs are added in their stored order, and a repeated name is added again each time.
    for (const auto& [name, value] : w.user_properties) p.add_user_property(name, value);
    return p;
}

PublishPacket will_to_publish(const WillMessage& will) {
    PublishPacket p;
    p.topic = SharedString(will.topic);
    p.payload = will.payload;
    p.qos = will.qos;
    p.retain = will.retain;
    p.properties = will_properties_to_publish_properties(will.properties);
    return p;
}

}  // namespace quenlo::codec
