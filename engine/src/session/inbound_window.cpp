#include "session/inbound_window.hpp"

#include <fmt/format.h>

#include "codec/compact.hpp"

namespace quenlo::session {

void InboundQos2Window::hold(std::uint16_t id, codec::PublishPacket publish) {
    held_.insert_or_assign(id, codec::compacted(publish));
}

std::optional<codec::PublishPacket> InboundQos2Window::release(std::uint16_t id) {
    auto it = held_.find(id);
    if (it == held_.end()) return std::nullopt;
    codec::PublishPacket publish = std::move(it->second);
    held_.erase(it);
    return publish;
}

Result<void> TopicAliases::resolve(codec::PublishPacket& publish) {
    const auto alias = publish.properties.integer(codec::PropertyId::TopicAlias);
    if (!alias) {
        if (publish.topic.empty()) return fail(MqttError::protocol("Empty topic name without topic alias"));
        return {};
    }
    if (*alias == 0 || *alias > maximum_) {
        return fail(MqttError::protocol(fmt::format("Invalid topic alias: {} (maximum: {})", *alias, maximum_)));
    }
    const auto key = static_cast<std::uint16_t>(*alias);
    if (!publish.topic.empty()) {
        // A copy of its own: the alias outlives the read block the topic is in.
        aliases_.insert_or_assign(key, publish.topic.compacted());
        return {};
    }
    auto it = aliases_.find(key);
    if (it == aliases_.end()) return fail(MqttError::protocol(fmt::format("Topic alias {} not found", *alias)));
    publish.topic = it->second;
    return {};
}

}  // namespace quenlo::session
