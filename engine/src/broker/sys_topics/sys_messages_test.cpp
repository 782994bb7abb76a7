#include "broker/sys_topics/sys_messages.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::sys_topics {
namespace {

TEST(SysMessages, CounterTopicsInOrderAsPlainDigits) {
    stats::BrokerStats stats(0);
    stats.on_client_connected();
    stats.on_client_connected();
    stats.on_client_disconnected();
    stats.on_publish_received(120);
    stats.on_publish_sent(7);
    stats.on_publish_sent(3);
    const std::vector<SysMessage> expected = {
        {"$SYS/broker/uptime", "3605"},
        {"$SYS/broker/clients/connected", "1"},
        {"$SYS/broker/clients/total", "2"},
        {"$SYS/broker/clients/maximum", "2"},
        {"$SYS/broker/messages/sent", "2"},
        {"$SYS/broker/messages/received", "1"},
        {"$SYS/broker/messages/publish/sent", "2"},
        {"$SYS/broker/messages/publish/received", "1"},
        {"$SYS/broker/bytes/sent", "10"},
        {"$SYS/broker/bytes/received", "120"},
        {"$SYS/broker/retained/count", "0"},
        {"$SYS/broker/subscriptions/count", "18446744073709551615"},
    };
    EXPECT_EQ(counter_sys_messages(stats, 3605, 0, ~std::uint64_t{0}), expected);
}

TEST(SysMessages, EveryMessageIsRetainedQos0WithoutProperties) {
    auto all = fixed_sys_messages();
    EXPECT_EQ(all, (std::vector<SysMessage>{{"$SYS/broker/version", "0.33.0"},
                                            {"$SYS/broker/implementation", "quenlo-lib"},
                                            {"$SYS/broker/protocol_version", "5.0"}}));
    for (const auto& m : all) {
        const codec::PublishPacket p = make_sys_publish(m);
        EXPECT_EQ(p.topic.view(), m.topic);
        EXPECT_EQ(p.payload.view(), m.payload);
        EXPECT_EQ(p.qos, codec::QoS::AtMostOnce);
        EXPECT_TRUE(p.retain);
        EXPECT_FALSE(p.dup);
        EXPECT_FALSE(p.packet_id);
        EXPECT_EQ(p.properties, codec::Properties{});
    }
}

}  // namespace
}  // namespace quenlo::broker::sys_topics
