#pragma once
// How a bridge's topic mappings turn topics between the two brokers.
//
//   mappings: {pattern "sensors/#", out, QoS 1, remote_prefix "edge/"}
//   map_outbound(mappings, "sensors/a")      -> {"edge/sensors/a", QoS 1}
//   map_outbound(mappings, "$SYS/uptime")    -> nothing ("$SYS/" never leaves)
//   remote_filter({pattern "cmd/#", in, remote_prefix "up/"}) -> "up/cmd/#"
//   local_topic("site/", "a/b")               -> "site/a/b" (no separator added)
//
// Outbound the first mapping in list order whose direction is out or both
// and whose pattern matches wins; prefixes are joined as plain text.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "broker/config/bridge_config.hpp"
#include "codec/qos.hpp"

namespace quenlo::broker::bridge {

struct OutboundRoute {
    std::string remote_topic;
    codec::QoS qos = codec::QoS::AtMostOnce;

    bool operator==(const OutboundRoute&) const = default;
};

std::optional<OutboundRoute> map_outbound(std::span<const config::TopicMapping> mappings, std::string_view topic);

// Whether the bridge subscribes on the remote broker for this mapping.
bool is_inbound(const config::TopicMapping& mapping);
// The filter subscribed on the remote broker: remote prefix, then pattern.
std::string remote_filter(const config::TopicMapping& mapping);
// The topic a received message is routed on locally.
std::string local_topic(const std::optional<std::string>& local_prefix, std::string_view remote_topic);

codec::QoS to_codec_qos(config::QoS qos);

}  // namespace quenlo::broker::bridge
