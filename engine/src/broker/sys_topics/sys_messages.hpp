#pragma once
// The broker's $SYS topics and their payloads. Std-only: the publisher
// (sys_topics.hpp) routes them; tests read them here.
//
// Once at start, the fixed facts:
//   $SYS/broker/version "0.33.0", $SYS/broker/implementation "quenlo-lib",
//   $SYS/broker/protocol_version "5.0"
// Then every interval, in this order: uptime, clients connected / total /
// maximum, messages sent / received, messages publish sent / received, bytes
// sent / received, retained count, subscriptions count. Numbers are plain
// decimal digits ("0", "42").
//
// Every message is a retained QoS 0 PUBLISH without properties.

#include "broker/stats/broker_stats.hpp"
#include "codec/packet.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::broker::sys_topics {

inline constexpr std::string_view kBrokerVersion = "0.33.0";

struct SysMessage {
    std::string topic;
    std::string payload;
    bool operator==(const SysMessage&) const = default;
};

std::vector<SysMessage> fixed_sys_messages();

std::vector<SysMessage> counter_sys_messages(const stats::BrokerStats& stats, std::uint64_t uptime_secs,
                                             std::uint64_t retained_count, std::uint64_t subscription_count);

codec::PublishPacket make_sys_publish(const SysMessage& message);

}  // namespace quenlo::broker::sys_topics
