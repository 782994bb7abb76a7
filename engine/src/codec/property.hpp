#pragma once
// MQTT 5.0 properties: the identifiers with their wire types, and `Properties`,
// the ordered list one packet carries.
//
// The list keeps the order of the wire, so repeated User Properties and
// Subscription Identifiers come back in the order they were sent. Integer
// properties of every width hold a std::uint32_t; the identifier says how it
// is written. Texts and binary values of decoded packets point into the bytes
// they were read from (SharedString / SharedBytes), so decoding copies nothing.
//
//   Properties p;
//   p.add_integer(PropertyId::TopicAlias, 3);          // checked: fits two bytes
//   p.add_user_property("x-mqtt-client-id", "c1");
//   p.integer(PropertyId::TopicAlias) == 3;
//   p.first_user_property("x-mqtt-client-id") == "c1";

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/shared_bytes.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::codec {

enum class PropertyId : std::uint8_t {
    PayloadFormatIndicator = 0x01,
    MessageExpiryInterval = 0x02,
    ContentType = 0x03,
    ResponseTopic = 0x08,
    CorrelationData = 0x09,
    SubscriptionIdentifier = 0x0B,
    SessionExpiryInterval = 0x11,
    AssignedClientIdentifier = 0x12,
    ServerKeepAlive = 0x13,
    AuthenticationMethod = 0x15,
    AuthenticationData = 0x16,
    RequestProblemInformation = 0x17,
    WillDelayInterval = 0x18,
    RequestResponseInformation = 0x19,
    ResponseInformation = 0x1A,
    ServerReference = 0x1C,
    ReasonString = 0x1F,
    ReceiveMaximum = 0x21,
    TopicAliasMaximum = 0x22,
    TopicAlias = 0x23,
    MaximumQoS = 0x24,
    RetainAvailable = 0x25,
    UserProperty = 0x26,
    MaximumPacketSize = 0x27,
    WildcardSubscriptionAvailable = 0x28,
    SubscriptionIdentifierAvailable = 0x29,
    SharedSubscriptionAvailable = 0x2A,
};

enum class PropertyType : std::uint8_t {
    Byte,
    TwoByteInteger,
    FourByteInteger,
    VariableByteInteger,
    BinaryData,
    Utf8String,
    Utf8StringPair,
};

constexpr std::uint8_t property_value(PropertyId id) { return static_cast<std::uint8_t>(id); }
// The identifier for a byte of the wire, or none for a byte that names no property.
std::optional<PropertyId> property_from(std::uint32_t value);
PropertyType property_type(PropertyId id);
// "TopicAlias", for logs and error texts.
std::string_view property_name(PropertyId id);

struct StringPair {
    SharedString name;
    SharedString value;
    friend bool operator==(const StringPair&, const StringPair&) = default;
};

// An integer of any width, a binary value, a text, or a name/value pair.
using PropertyValue = std::variant<std::uint32_t, SharedBytes, SharedString, StringPair>;

struct Property {
    PropertyId id;
    PropertyValue value;
    friend bool operator==(const Property&, const Property&) = default;
};

class Properties {
public:
    using const_iterator = std::vector<Property>::const_iterator;

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    const std::vector<Property>& items() const { return items_; }

    bool contains(PropertyId id) const;
    // The first value of the identifier, when it has the type asked for.
    std::optional<std::uint32_t> integer(PropertyId id) const;
    std::optional<SharedString> string(PropertyId id) const;
    std::optional<SharedBytes> binary(PropertyId id) const;
    // Every Subscription Identifier, in order.
    std::vector<std::uint32_t> subscription_identifiers() const;
    // The value of the first User Property with this name.
    std::optional<SharedString> first_user_property(std::string_view name) const;
    // Every User Property, in order.
    std::vector<StringPair> user_properties() const;

    // Appends a value after checking it fits the identifier's type and width
    // (ProtocolError otherwise, nothing added). The integer form takes every
    // integer type; a Variable Byte Integer must be at most 268,435,455.
    Result<void> add_integer(PropertyId id, std::uint32_t value);
    Result<void> add_string(PropertyId id, SharedString value);
    Result<void> add_binary(PropertyId id, SharedBytes value);
    void add_user_property(SharedString name, SharedString value);
    Result<void> add_subscription_identifier(std::uint32_t id);  // 1 to 268,435,455

    // Replaces every value of the identifier by this one (same checks as add).
    Result<void> set_integer(PropertyId id, std::uint32_t value);
    Result<void> set_string(PropertyId id, SharedString value);
    Result<void> set_binary(PropertyId id, SharedBytes value);

    // Removes every value of the identifier; returns how many were removed.
    std::size_t remove(PropertyId id);
    // Removes every User Property with this name.
    std::size_t remove_user_properties(std::string_view name);

    // Appends without checks: the decoder has checked the wire already.
    void push_unchecked(Property p) { items_.push_back(std::move(p)); }
    void reserve(std::size_t n) { items_.reserve(n); }

    friend bool operator==(const Properties&, const Properties&) = default;

private:
    std::vector<Property> items_;
};

}  // namespace quenlo::codec
