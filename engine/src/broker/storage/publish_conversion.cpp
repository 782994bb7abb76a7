// Stored records to and from PUBLISH packets. Every builder copies what it
// keeps, so a record never shares a buffer with a packet.

#include "broker/storage/inflight_message.hpp"
#include "broker/storage/queued_message.hpp"
#include "broker/storage/retained_message.hpp"
#include "broker/storage/stored_properties.hpp"
#include "codec/packet.hpp"

namespace quenlo::broker::storage {

namespace {

using codec::PropertyId;

Bytes copy_bytes(const codec::SharedBytes& b) { return Bytes(b.begin(), b.end()); }

// Gives nothing when the property is absent, and the builders below then leave both the interval
// and the deadline unset, which makes a message that does not expire.
std::optional<std::uint32_t> expiry_interval(const codec::PublishPacket& p) {
    return p.properties.integer(PropertyId::MessageExpiryInterval);
}

// Turns the stored deadline back into a countdown, with a started second dropped: 20.5 seconds
// into a 60-second interval the packet carries 39, and 1 ms before the end it carries 0.
void set_remaining_expiry(codec::PublishPacket& p, std::optional<SystemTime> deadline, SystemTime now) {
    if (!deadline) return;
    // Once the deadline has passed the packet goes out with no expiry property, just like a
    // message that never had one. A caller that must not deliver expired messages has to ask
    // is_expired first.
    if (auto left = remaining_interval(*deadline, now))
        (void)p.properties.set_integer(PropertyId::MessageExpiryInterval, *left);
}

// The packet starts with no properties and no packet identifier; each to_publish adds what its
// record holds.
codec::PublishPacket base_packet(const std::string& topic, const Bytes& payload, QoS qos, bool retain) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    p.payload = codec::SharedBytes::copy_of(std::span<const std::uint8_t>(payload));
    p.qos = qos;
    p.retain = retain;
    p.dup = false;
    return p;
}

}  // namespace

// Takes five kinds of property and drops the rest, such as a topic alias. The expiry interval is
// left to the callers, because it has to become a deadline.
StoredProperties extract_stored_properties(const codec::PublishPacket& publish) {
    const auto& props = publish.properties;
    StoredProperties out;
    // Names may repeat and their order counts, so the pairs go into a sequence: a=1 followed by
    // a=2 stays two entries.
    for (const auto& pair : props.user_properties()) out.user_properties.emplace_back(pair.name.str(), pair.value.str());
    if (auto v = props.string(PropertyId::ContentType)) out.content_type = v->str();
    if (auto v = props.string(PropertyId::ResponseTopic)) out.response_topic = v->str();
    if (auto v = props.binary(PropertyId::CorrelationData)) out.correlation_data = copy_bytes(*v);
    // Keeps a yes or no, not the number: any value other than 0 comes back as 1.
    if (auto v = props.integer(PropertyId::PayloadFormatIndicator)) out.payload_format_indicator = *v != 0;
    return out;
}

// User properties are appended while the others are set, so a second call on the same packet would
// send the user properties twice.
void apply_stored_properties(codec::PublishPacket& publish, const StoredProperties& stored) {
    auto& props = publish.properties;
    for (const auto& [name, value] : stored.user_properties) props.add_user_property(name, value);
    if (stored.content_type) (void)props.set_string(PropertyId::ContentType, *stored.content_type);
    if (stored.response_topic) (void)props.set_string(PropertyId::ResponseTopic, *stored.response_topic);
    if (stored.correlation_data)
        (void)props.set_binary(PropertyId::CorrelationData,
                               codec::SharedBytes::copy_of(std::span<const std::uint8_t>(*stored.correlation_data)));
    // Tests presence, not the flag's value: a stored false is sent as 0, and an empty optional
    // sends nothing.
    if (stored.payload_format_indicator)
        (void)props.set_integer(PropertyId::PayloadFormatIndicator, *stored.payload_format_indicator ? 1 : 0);
}

// ---- queued

QueuedMessage QueuedMessage::from_publish(codec::PublishPacket publish, std::string client_id, QoS qos,
                                          std::optional<std::uint16_t> packet_id, SystemTime now) {
    QueuedMessage m;
    if (auto n = expiry_interval(publish)) {
        m.message_expiry_interval = *n;
        // The deadline keeps the fraction of a second that queued_at_secs loses. Queued at
        // 1700000000.25 with 60 seconds, it ends at 1700000060.25 here, but at 1700000060 once
        // restore_expiry has worked from the stored seconds.
        m.expires_at = add_secs(now, *n);
    }
    m.payload = copy_bytes(publish.payload);
    m.topic = publish.topic.str();
    m.queued_at_secs = to_stored_secs(now);
    m.client_id = std::move(client_id);
    m.qos = qos;
    m.packet_id = packet_id;
    m.set_stored_properties(extract_stored_properties(publish));
    return m;
}

codec::PublishPacket QueuedMessage::to_publish(SystemTime now) const {
    auto p = base_packet(topic, payload, qos, false);
    set_remaining_expiry(p, expires_at, now);
    apply_stored_properties(p, stored_properties());
    p.packet_id = packet_id;
    return p;
}

// ---- in flight

InflightMessage InflightMessage::from_publish(const codec::PublishPacket& publish, std::string client_id,
                                              InflightDirection direction, InflightPhase phase, SystemTime now) {
    InflightMessage m;
    m.stored_at_secs = to_stored_secs(now);
    if (auto n = expiry_interval(publish)) {
        m.message_expiry_interval = *n;
        m.expires_at = add_secs(now, *n);
        // The whole-second deadline is the one that gets stored, so a record read from a file can
        // expire without a restore step.
        m.expires_at_secs = m.stored_at_secs + *n;
    }
    auto props = extract_stored_properties(publish);
    m.user_properties = std::move(props.user_properties);
    m.content_type = std::move(props.content_type);
    m.response_topic = std::move(props.response_topic);
    m.correlation_data = std::move(props.correlation_data);
    m.payload_format_indicator = props.payload_format_indicator;
    // A packet without an identifier is stored under 0, which MQTT does not allow as an
    // identifier; to_publish then hands back 0, not an empty value.
    m.packet_id = publish.packet_id.value_or(0);
    m.topic = publish.topic.str();
    m.payload = copy_bytes(publish.payload);
    m.qos = publish.qos;
    m.retain = publish.retain;
    m.client_id = std::move(client_id);
    m.direction = direction;
    m.phase = phase;
    return m;
}

codec::PublishPacket InflightMessage::to_publish(SystemTime now) const {
    auto p = base_packet(topic, payload, qos, retain);
    // Goes through deadline() because expires_at is empty after a read; the stored seconds then
    // give the countdown.
    set_remaining_expiry(p, deadline(), now);
    apply_stored_properties(p, stored_properties());
    p.packet_id = packet_id;
    return p;
}

// ---- retained

RetainedMessage RetainedMessage::from_publish(codec::PublishPacket publish, SystemTime now) {
    RetainedMessage m;
    if (auto n = expiry_interval(publish)) {
        m.message_expiry_interval = *n;
        // Unlike an in-flight record, no deadline in seconds is kept beside this one, so after a
        // read it has to be rebuilt from stored_at_secs and the interval.
        m.expires_at = add_secs(now, *n);
    }
    auto props = extract_stored_properties(publish);
    m.user_properties = std::move(props.user_properties);
    m.content_type = std::move(props.content_type);
    m.response_topic = std::move(props.response_topic);
    m.correlation_data = std::move(props.correlation_data);
    m.payload_format_indicator = props.payload_format_indicator;
    m.payload = copy_bytes(publish.payload);
    m.stored_at_secs = to_stored_secs(now);
    m.topic = publish.topic.str();
    m.qos = publish.qos;
    m.retain = publish.retain;
    return m;
}

// The record holds no packet identifier, so the result has none, whatever its QoS.
codec::PublishPacket RetainedMessage::to_publish(SystemTime now) const {
    auto p = base_packet(topic, payload, qos, retain);
    set_remaining_expiry(p, expires_at, now);
    apply_stored_properties(p, stored_properties());
    return p;
}

}  // namespace quenlo::broker::storage
