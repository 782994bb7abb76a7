#pragma once
// One message waiting in a client's offline queue.
//
// Besides the message expiry interval it keeps the MQTT 5 properties the
// message arrived with (user properties, content type, response topic,
// correlation data, payload format indicator), written after the original
// seven members so that files without them still read.
//
// `expires_at` lives only in memory: set when the record is built from a
// PUBLISH, and recomputed from `queued_at_secs` by restore_expiry after a
// read. operator== compares the stored fields only.

#include <cstdint>
#include <optional>
#include <string>

#include "broker/storage/stored_properties.hpp"
#include "broker/storage/stored_time.hpp"
#include "codec/qos.hpp"

namespace quenlo::codec {
struct PublishPacket;
}

namespace quenlo::broker::storage {

using codec::QoS;

struct QueuedMessage {
    std::string topic;
    Bytes payload;
    std::string client_id;
    QoS qos = QoS::AtMostOnce;
    std::uint64_t queued_at_secs = 0;
    std::optional<std::uint32_t> message_expiry_interval;
    // Set for a message that was sent to the client and not acknowledged
    // before the connection ended: the identifier it went out with.
    std::optional<std::uint16_t> packet_id;
    UserProperties user_properties;
    std::optional<std::string> content_type;
    std::optional<std::string> response_topic;
    std::optional<Bytes> correlation_data;
    std::optional<bool> payload_format_indicator;

    // In memory only.
    std::optional<SystemTime> expires_at;

    // A message for `client_id` from a PUBLISH: topic, payload, the expiry
    // interval (which also sets expires_at) and the kept properties; QoS and
    // packet identifier are the delivery's, not the PUBLISH's.
    static QueuedMessage from_publish(codec::PublishPacket publish, std::string client_id, QoS qos,
                                      std::optional<std::uint16_t> packet_id, SystemTime now = system_now());
    // The PUBLISH to deliver: the remaining expiry in whole seconds while it
    // lasts, the kept properties, retain and DUP off.
    codec::PublishPacket to_publish(SystemTime now = system_now()) const;

    bool is_expired(SystemTime now) const { return expires_at && now > *expires_at; }
    bool is_expired() const { return is_expired(system_now()); }

    // After a read: the deadline from the stored seconds, when the message has
    // an expiry interval (a deadline beyond the clock's range: none).
    void restore_expiry() {
        if (message_expiry_interval) expires_at = from_stored_secs(queued_at_secs, *message_expiry_interval);
    }

    StoredProperties stored_properties() const {
        return {user_properties, content_type, response_topic, correlation_data, payload_format_indicator};
    }
    void set_stored_properties(StoredProperties p) {
        user_properties = std::move(p.user_properties);
        content_type = std::move(p.content_type);
        response_topic = std::move(p.response_topic);
        correlation_data = std::move(p.correlation_data);
        payload_format_indicator = p.payload_format_indicator;
    }

    friend bool operator==(const QueuedMessage& a, const QueuedMessage& b) {
        return a.topic == b.topic && a.payload == b.payload && a.client_id == b.client_id && a.qos == b.qos &&
               a.queued_at_secs == b.queued_at_secs && a.message_expiry_interval == b.message_expiry_interval &&
               a.packet_id == b.packet_id && a.stored_properties() == b.stored_properties();
    }
};

}  // namespace quenlo::broker::storage
