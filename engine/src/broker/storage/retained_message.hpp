#pragma once
// The retained message of one topic.
//
// `expires_at` lives only in memory: set when built from a PUBLISH, absent
// after a read until restore_expiry recomputes it from `stored_at_secs`.
// operator== compares the stored fields only.
//
// The optional properties that are text or bytes are kept on the heap: most
// retained messages carry none of them, and a store of a million topics would
// otherwise pay their room (a hundred bytes each) for nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "codec/heap_optional.hpp"
#include "broker/storage/stored_properties.hpp"
#include "broker/storage/stored_time.hpp"
#include "codec/qos.hpp"

namespace quenlo::codec {
struct PublishPacket;
}

namespace quenlo::broker::storage {

using codec::QoS;

struct RetainedMessage {
    std::string topic;
    Bytes payload;
    QoS qos = QoS::AtMostOnce;
    bool retain = true;
    std::uint64_t stored_at_secs = 0;
    std::optional<std::uint32_t> message_expiry_interval;
    UserProperties user_properties;
    codec::HeapOptional<std::string> content_type;
    codec::HeapOptional<std::string> response_topic;
    codec::HeapOptional<Bytes> correlation_data;
    std::optional<bool> payload_format_indicator;

    // In memory only.
    std::optional<SystemTime> expires_at;

    static RetainedMessage from_publish(codec::PublishPacket publish, SystemTime now = system_now());
    // The PUBLISH to replay: no packet identifier, the remaining expiry while
    // it lasts (from expires_at only), the kept properties.
    codec::PublishPacket to_publish(SystemTime now = system_now()) const;

    bool is_expired(SystemTime now) const { return expires_at && now > *expires_at; }
    bool is_expired() const { return is_expired(system_now()); }

    void restore_expiry() {
        if (message_expiry_interval) expires_at = from_stored_secs(stored_at_secs, *message_expiry_interval);
    }

    StoredProperties stored_properties() const {
        return {user_properties, plain(content_type), plain(response_topic), plain(correlation_data),
                payload_format_indicator};
    }
    template <typename T>
    static std::optional<T> plain(const codec::HeapOptional<T>& v) {
        return v ? std::optional<T>(*v) : std::nullopt;
    }

    friend bool operator==(const RetainedMessage& a, const RetainedMessage& b) {
        return a.topic == b.topic && a.payload == b.payload && a.qos == b.qos && a.retain == b.retain &&
               a.stored_at_secs == b.stored_at_secs && a.message_expiry_interval == b.message_expiry_interval &&
               a.stored_properties() == b.stored_properties();
    }
};

// The retained messages by topic; the records are shared, never changed in place.
using RetainedMap = std::unordered_map<std::string, std::shared_ptr<const RetainedMessage>>;

}  // namespace quenlo::broker::storage
