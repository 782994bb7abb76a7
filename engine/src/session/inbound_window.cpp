/*
 * Keeps inbound messages and alias topics in lazily made maps keyed by 16-bit numbers. Both store
 * compacted copies, so an entry does not depend on the buffer its packet was decoded from.
 */
#include "session/inbound_window.hpp"

#include <fmt/format.h>

#include "codec/compact.hpp"

namespace quenlo::session {

void InboundQos2Window::hold(std::uint16_t id, codec::PublishPacket publish) {
    held_.map().insert_or_assign(id, codec::compacted(publish));
}

std::optional<codec::PublishPacket> InboundQos2Window::release(std::uint16_t id) {
    codec::PublishPacket* held = held_.find(id);
    if (held == nullptr) return std::nullopt;
    // Moved out before the erase, which destroys the object that held points to.
    codec::PublishPacket publish = std::move(*held);
    held_.erase(id);
    return publish;
}

Result<void> TopicAliases::resolve(codec::PublishPacket& publish) {
    const auto alias = publish.properties.integer(codec::PropertyId::TopicAlias);
    if (!alias) {
        if (publish.topic.empty()) return fail(MqttError::protocol("Empty topic name without topic alias"));
        return {};
    }
    // Must precede the narrowing below: maximum_ is 16 bits wide, so a value that passes fits the
    // key. With a maximum of 0 every alias fails.
    if (*alias == 0 || *alias > maximum_) {
        return fail(MqttError::protocol(fmt::format("Invalid topic alias: {} (maximum: {})", *alias, maximum_)));
    }
    const auto key = static_cast<std::uint16_t>(*alias);
    if (!publish.topic.empty()) {
        // A copy of its own: the alias outlives the read block the topic is in.
        aliases_.map().insert_or_assign(key, publish.topic.compacted());
        return {};
    }
    const codec::SharedString* topic = aliases_.find(key);
    if (topic == nullptr) return fail(MqttError::protocol(fmt::format("Topic alias {} not found", *alias)));
    // The entry stays in the map, so later packets can use the alias again.
    publish.topic = *topic;
    return {};
}

}  // namespace quenlo::session
