#include "broker/sys_topics/sys_messages.hpp"

namespace quenlo::broker::sys_topics {

std::vector<SysMessage> fixed_sys_messages() {
    return {
        {"$SYS/broker/version", std::string(kBrokerVersion)},
        {"$SYS/broker/implementation", "quenlo-lib"},
        {"$SYS/broker/protocol_version", "5.0"},
    };
}

std::vector<SysMessage> counter_sys_messages(const stats::BrokerStats& stats, std::uint64_t uptime_secs,
                                             std::uint64_t retained_count, std::uint64_t subscription_count) {
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    return {
        {"$SYS/broker/uptime", n(uptime_secs)},
        {"$SYS/broker/clients/connected", n(stats.clients_connected)},
        {"$SYS/broker/clients/total", n(stats.clients_total)},
        {"$SYS/broker/clients/maximum", n(stats.clients_maximum)},
        {"$SYS/broker/messages/sent", n(stats.messages_sent)},
        {"$SYS/broker/messages/received", n(stats.messages_received)},
        {"$SYS/broker/messages/publish/sent", n(stats.publish_sent)},
        {"$SYS/broker/messages/publish/received", n(stats.publish_received)},
        {"$SYS/broker/bytes/sent", n(stats.bytes_sent)},
        {"$SYS/broker/bytes/received", n(stats.bytes_received)},
        {"$SYS/broker/retained/count", n(retained_count)},
        {"$SYS/broker/subscriptions/count", n(subscription_count)},
    };
}

codec::PublishPacket make_sys_publish(const SysMessage& message) {
    codec::PublishPacket publish;
    publish.topic = codec::SharedString(message.topic);
    publish.payload = codec::SharedBytes::copy_of(std::string_view(message.payload));
    publish.qos = codec::QoS::AtMostOnce;
    publish.retain = true;
    return publish;
}

}  // namespace quenlo::broker::sys_topics
