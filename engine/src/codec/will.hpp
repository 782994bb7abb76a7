#pragma once
// The will of a CONNECT: the message the broker publishes for a client that
// goes away without a clean DISCONNECT. Its properties are a record of named
// fields (they are stored inside a session), not a property list; MQTT 3.1.1
// wills have them all empty.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/property.hpp"
#include "codec/qos.hpp"
#include "codec/shared_bytes.hpp"

namespace quenlo::codec {

struct PublishPacket;

struct WillProperties {
    std::optional<std::uint32_t> will_delay_interval;
    std::optional<bool> payload_format_indicator;
    std::optional<std::uint32_t> message_expiry_interval;
    std::optional<std::string> content_type;
    std::optional<std::string> response_topic;
    std::optional<SharedBytes> correlation_data;
    std::vector<std::pair<std::string, std::string>> user_properties;

    friend bool operator==(const WillProperties&, const WillProperties&) = default;
};

struct WillMessage {
    std::string topic;
    SharedBytes payload;
    QoS qos = QoS::AtMostOnce;
    bool retain = false;
    WillProperties properties;

    friend bool operator==(const WillMessage&, const WillMessage&) = default;
};

// The PUBLISH properties a will's properties become (every field but the
// Will Delay Interval, which only says when to publish).
Properties will_properties_to_publish_properties(const WillProperties& props);
// The will as a PUBLISH: its topic, payload, QoS, retain flag and properties,
// no packet identifier, DUP 0.
PublishPacket will_to_publish(const WillMessage& will);

}  // namespace quenlo::codec
