#pragma once
// The PUBLISH properties that survive storage besides the expiry interval:
// user properties (in order), content type, response topic, correlation
// data and payload format indicator. Every other property of a PUBLISH is
// dropped when a message is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::codec {
struct PublishPacket;
}

namespace quenlo::broker::storage {

using Bytes = std::vector<std::uint8_t>;
// Name and value, in the order the publisher sent them.
using UserProperties = std::vector<std::pair<std::string, std::string>>;

struct StoredProperties {
    UserProperties user_properties;
    std::optional<std::string> content_type;
    std::optional<std::string> response_topic;
    std::optional<Bytes> correlation_data;
    std::optional<bool> payload_format_indicator;

    friend bool operator==(const StoredProperties&, const StoredProperties&) = default;
};

// The kept properties of a PUBLISH: the first value of each single property
// when it has the right type, and every user property in order.
StoredProperties extract_stored_properties(const codec::PublishPacket& publish);
// Adds the user properties after any the packet has, then sets content type,
// response topic, correlation data and payload format indicator when present.
void apply_stored_properties(codec::PublishPacket& publish, const StoredProperties& properties);

}  // namespace quenlo::broker::storage
