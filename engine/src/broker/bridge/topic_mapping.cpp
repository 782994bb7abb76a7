/*
 * Pure functions that pick the route of an outgoing topic and build the filter and local topic for
 * incoming ones, keeping no state between calls.
 */
#include "broker/bridge/topic_mapping.hpp"

#include "codec/topic.hpp"

namespace quenlo::broker::bridge {

// Converts by number, so both enums must keep the same value for each level.
codec::QoS to_codec_qos(config::QoS qos) { return static_cast<codec::QoS>(static_cast<std::uint8_t>(qos)); }

std::optional<OutboundRoute> map_outbound(std::span<const config::TopicMapping> mappings, std::string_view topic) {
    // Tested before the mappings, so even an explicit "$SYS/#" pattern cannot export these topics.
    if (topic.starts_with("$SYS/")) return std::nullopt;
    for (const auto& m : mappings) {
        if (m.direction == config::TopicDirection::in) continue;
        // The pattern is matched against the local topic, before the remote prefix is added.
        if (!codec::topic_matches_filter(topic, m.pattern)) continue;
        std::string remote = m.remote_prefix ? *m.remote_prefix : std::string();
        remote += topic;
        return OutboundRoute{std::move(remote), to_codec_qos(m.qos)};
    }
    return std::nullopt;
}

bool is_inbound(const config::TopicMapping& mapping) { return mapping.direction != config::TopicDirection::out; }

std::string remote_filter(const config::TopicMapping& mapping) {
    return mapping.remote_prefix ? *mapping.remote_prefix + mapping.pattern : mapping.pattern;
}

std::string local_topic(const std::optional<std::string>& local_prefix, std::string_view remote_topic) {
    std::string out = local_prefix ? *local_prefix : std::string();
    out += remote_topic;
    return out;
}

}  // namespace quenlo::broker::bridge
