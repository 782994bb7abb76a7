/*
 * Implements the MQTT 5.0 property list on top of one static table that gives each identifier its
 * wire type and name. The add methods look up the type, check the value against it and append only
 * if it fits, so a refused value leaves the list as it was. The set methods run the same checks on
 * a scratch list before they touch the real one. Lookups scan the list from the front, which makes
 * the first entry of an identifier the one that counts and keeps repeated entries in order.
 */
#include "codec/property.hpp"

#include <algorithm>
#include <string>

namespace quenlo::codec {
namespace {

// One row of the table: the wire type decides which add method accepts the identifier, and the
// name goes into logs and error texts.
struct Info {
    PropertyId id;
    PropertyType type;
    std::string_view name;
};

// Rows are found by identifier, so their order does not matter. An enumerator without a row would
// be rejected by property_from, named "Unknown" and treated as a Byte by property_type, so a new
// PropertyId needs a row here.
constexpr Info kInfo[] = {
    {PropertyId::PayloadFormatIndicator, PropertyType::Byte, "PayloadFormatIndicator"},
    {PropertyId::MessageExpiryInterval, PropertyType::FourByteInteger, "MessageExpiryInterval"},
    {PropertyId::ContentType, PropertyType::Utf8String, "ContentType"},
    {PropertyId::ResponseTopic, PropertyType::Utf8String, "ResponseTopic"},
    {PropertyId::CorrelationData, PropertyType::BinaryData, "CorrelationData"},
    {PropertyId::SubscriptionIdentifier, PropertyType::VariableByteInteger, "SubscriptionIdentifier"},
    {PropertyId::SessionExpiryInterval, PropertyType::FourByteInteger, "SessionExpiryInterval"},
    {PropertyId::AssignedClientIdentifier, PropertyType::Utf8String, "AssignedClientIdentifier"},
    {PropertyId::ServerKeepAlive, PropertyType::TwoByteInteger, "ServerKeepAlive"},
    {PropertyId::AuthenticationMethod, PropertyType::Utf8String, "AuthenticationMethod"},
    {PropertyId::AuthenticationData, PropertyType::BinaryData, "AuthenticationData"},
    {PropertyId::RequestProblemInformation, PropertyType::Byte, "RequestProblemInformation"},
    {PropertyId::WillDelayInterval, PropertyType::FourByteInteger, "WillDelayInterval"},
    {PropertyId::RequestResponseInformation, PropertyType::Byte, "RequestResponseInformation"},
    {PropertyId::ResponseInformation, PropertyType::Utf8String, "ResponseInformation"},
    {PropertyId::ServerReference, PropertyType::Utf8String, "ServerReference"},
    {PropertyId::ReasonString, PropertyType::Utf8String, "ReasonString"},
    {PropertyId::ReceiveMaximum, PropertyType::TwoByteInteger, "ReceiveMaximum"},
    {PropertyId::TopicAliasMaximum, PropertyType::TwoByteInteger, "TopicAliasMaximum"},
    {PropertyId::TopicAlias, PropertyType::TwoByteInteger, "TopicAlias"},
    {PropertyId::MaximumQoS, PropertyType::Byte, "MaximumQoS"},
    {PropertyId::RetainAvailable, PropertyType::Byte, "RetainAvailable"},
    {PropertyId::UserProperty, PropertyType::Utf8StringPair, "UserProperty"},
    {PropertyId::MaximumPacketSize, PropertyType::FourByteInteger, "MaximumPacketSize"},
    {PropertyId::WildcardSubscriptionAvailable, PropertyType::Byte, "WildcardSubscriptionAvailable"},
    {PropertyId::SubscriptionIdentifierAvailable, PropertyType::Byte, "SubscriptionIdentifierAvailable"},
    {PropertyId::SharedSubscriptionAvailable, PropertyType::Byte, "SharedSubscriptionAvailable"},
};

// Takes the full 32 bits, so a value above 0xFF matches nothing: 0x123 is not cut down to 0x23,
// TopicAlias. The pointer refers to the static table, and is null for an unknown value.
const Info* info(std::uint32_t value) {
    for (const auto& i : kInfo) {
        if (property_value(i.id) == value) return &i;
    }
    return nullptr;
}

// The largest Variable Byte Integer: four bytes with seven value bits each, 2^28 - 1.
constexpr std::uint32_t kMaxVarint = 268'435'455;

// The result 0 marks a type that is not an integer. It cannot be mistaken for a real limit, as
// each integer type has a larger one.
std::uint32_t max_integer(PropertyType t) {
    switch (t) {
        case PropertyType::Byte: return 0xFF;
        case PropertyType::TwoByteInteger: return 0xFFFF;
        case PropertyType::FourByteInteger: return 0xFFFF'FFFF;
        case PropertyType::VariableByteInteger: return kMaxVarint;
        default: return 0;
    }
}

MqttError wrong_type(PropertyId id) {
    return MqttError::protocol("Property " + std::string(property_name(id)) + " does not take this type of value");
}

}  // namespace

std::optional<PropertyId> property_from(std::uint32_t value) {
    const Info* i = info(value);
    if (!i) return std::nullopt;
    return i->id;
}

// The Byte fallback applies only to an identifier without a row, such as one cast from an
// arbitrary number; whatever property_from returns has a row.
PropertyType property_type(PropertyId id) {
    const Info* i = info(property_value(id));
    return i ? i->type : PropertyType::Byte;
}

std::string_view property_name(PropertyId id) {
    const Info* i = info(property_value(id));
    return i ? i->name : "Unknown";
}

// Looks at the identifier alone. It can be true while a typed getter returns nothing, e.g.
// string() asked for a TopicAlias.
bool Properties::contains(PropertyId id) const {
    return std::any_of(items_.begin(), items_.end(), [id](const Property& p) { return p.id == id; });
}

std::optional<std::uint32_t> Properties::integer(PropertyId id) const {
    for (const auto& p : items_) {
        if (p.id != id) continue;
        if (const auto* v = std::get_if<std::uint32_t>(&p.value)) return *v;
        // The first entry decides: with the wrong type the search ends here, even if a later entry
        // of the same identifier holds an integer. The string and binary getters do the same.
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<SharedString> Properties::string(PropertyId id) const {
    for (const auto& p : items_) {
        if (p.id != id) continue;
        if (const auto* v = std::get_if<SharedString>(&p.value)) return *v;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<SharedBytes> Properties::binary(PropertyId id) const {
    for (const auto& p : items_) {
        if (p.id != id) continue;
        if (const auto* v = std::get_if<SharedBytes>(&p.value)) return *v;
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> Properties::subscription_identifiers() const {
    std::vector<std::uint32_t> out;
    for (const auto& p : items_) {
        if (p.id != PropertyId::SubscriptionIdentifier) continue;
        // An entry that holds some other type is skipped rather than ending the scan, unlike in
        // integer().
        if (const auto* v = std::get_if<std::uint32_t>(&p.value)) out.push_back(*v);
    }
    return out;
}

// Names are compared byte for byte, so "K" does not find "k". A property with an empty value
// returns an empty text, which differs from the nullopt of a missing name.
std::optional<SharedString> Properties::first_user_property(std::string_view name) const {
    for (const auto& p : items_) {
        if (p.id != PropertyId::UserProperty) continue;
        const auto* pair = std::get_if<StringPair>(&p.value);
        if (pair && pair->name.view() == name) return pair->value;
    }
    return std::nullopt;
}

std::vector<StringPair> Properties::user_properties() const {
    std::vector<StringPair> out;
    for (const auto& p : items_) {
        if (p.id != PropertyId::UserProperty) continue;
        if (const auto* pair = std::get_if<StringPair>(&p.value)) out.push_back(*pair);
    }
    return out;
}

// All checks come before the append. TopicAlias takes two bytes, so 65535 is added and 65536 is
// refused with an error that names the property, the value and the limit.
Result<void> Properties::add_integer(PropertyId id, std::uint32_t value) {
    const PropertyType t = property_type(id);
    const std::uint32_t max = max_integer(t);
    if (max == 0) return fail(wrong_type(id));
    if (value > max) {
        return fail(MqttError::protocol("Property " + std::string(property_name(id)) + " value " +
                                        std::to_string(value) + " exceeds " + std::to_string(max)));
    }
    // Zero fits the width of a Variable Byte Integer, but MQTT 5.0 forbids it for this identifier,
    // so it needs its own check.
    if (id == PropertyId::SubscriptionIdentifier && value == 0) {
        return fail(MqttError::protocol("Subscription Identifier must not be 0"));
    }
    items_.push_back({id, value});
    return {};
}

Result<void> Properties::add_string(PropertyId id, SharedString value) {
    if (property_type(id) != PropertyType::Utf8String) return fail(wrong_type(id));
    // Strings and binary data carry a two-byte length on the wire, which caps them at 65,535
    // bytes.
    if (value.size() > 0xFFFF) return fail(MqttError::protocol("String too long for property"));
    items_.push_back({id, std::move(value)});
    return {};
}

Result<void> Properties::add_binary(PropertyId id, SharedBytes value) {
    if (property_type(id) != PropertyType::BinaryData) return fail(wrong_type(id));
    if (value.size() > 0xFFFF) return fail(MqttError::protocol("Binary data too long for property"));
    items_.push_back({id, std::move(value)});
    return {};
}

// The identifier is fixed, so there is no type to look up. A name already in the list is not
// replaced; both entries stay.
void Properties::add_user_property(SharedString name, SharedString value) {
    items_.push_back({PropertyId::UserProperty, StringPair{std::move(name), std::move(value)}});
}

Result<void> Properties::add_subscription_identifier(std::uint32_t id) {
    return add_integer(PropertyId::SubscriptionIdentifier, id);
}

// The new value goes to the end of the list, not to the place of the old one: setting 9 on
// identifier 5, user property k, identifier 3 leaves k, then 9.
Result<void> Properties::set_integer(PropertyId id, std::uint32_t value) {
    Properties probe;
    // Checking on a scratch list first means a refused value returns before remove() has dropped
    // the old entries. After success the scratch list holds exactly one item, which is moved over
    // below.
    if (auto r = probe.add_integer(id, value); !r) return r;
    remove(id);
    items_.push_back(std::move(probe.items_.front()));
    return {};
}

Result<void> Properties::set_string(PropertyId id, SharedString value) {
    Properties probe;
    if (auto r = probe.add_string(id, std::move(value)); !r) return r;
    remove(id);
    items_.push_back(std::move(probe.items_.front()));
    return {};
}

Result<void> Properties::set_binary(PropertyId id, SharedBytes value) {
    Properties probe;
    if (auto r = probe.add_binary(id, std::move(value)); !r) return r;
    remove(id);
    items_.push_back(std::move(probe.items_.front()));
    return {};
}

std::size_t Properties::remove(PropertyId id) {
    const auto n = items_.size();
    std::erase_if(items_, [id](const Property& p) { return p.id == id; });
    return n - items_.size();
}

std::size_t Properties::remove_user_properties(std::string_view name) {
    const auto n = items_.size();
    // The null check on the pair must come before the name is read, as get_if returns null for an
    // entry holding another type.
    std::erase_if(items_, [name](const Property& p) {
        const auto* pair = std::get_if<StringPair>(&p.value);
        return p.id == PropertyId::UserProperty && pair && pair->name.view() == name;
    });
    return n - items_.size();
}

}  // namespace quenlo::codec
