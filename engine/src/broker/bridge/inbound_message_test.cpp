/*
 * Passes one packet with many fields set through to_local_publish and checks which survive, then
 * repeats the call without a prefix.
 */
#include "broker/bridge/inbound_message.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::bridge {
namespace {

TEST(InboundMessage, LocalPublishLosesTheRemoteSendersStamps) {
    codec::PublishPacket received;
    received.topic = codec::SharedString("a/b");
    received.payload = codec::SharedBytes::copy_of("21.5");
    received.qos = codec::QoS::ExactlyOnce;
    received.retain = true;
    // DUP and the packet identifier get non-default values so that losing them is visible below.
    received.dup = true;
    received.packet_id = 9;
    received.properties.add_user_property("x-mqtt-client-id", "remote-publisher");
    received.properties.add_user_property("unit", "C");
    received.properties.add_user_property("x-mqtt-sender", "remote-user");
    // Differs from the stamp only in case, so it must survive as an ordinary user property.
    received.properties.add_user_property("X-MQTT-SENDER", "kept: names are exact");
    ASSERT_TRUE(received.properties.add_subscription_identifier(4));
    ASSERT_TRUE(received.properties.add_string(codec::PropertyId::ContentType, "text/plain"));

    // Passed as an lvalue, so the function moves from its own copy and `received` is still whole
    // for the last check.
    const auto local = to_local_publish(received, "site/");
    EXPECT_EQ(local.topic.str(), "site/a/b");
    EXPECT_EQ(local.payload.view(), "21.5");
    EXPECT_EQ(local.qos, codec::QoS::ExactlyOnce);
    EXPECT_TRUE(local.retain);
    EXPECT_FALSE(local.dup);
    EXPECT_EQ(local.packet_id, std::nullopt);
    // Comparing the whole list also checks that the surviving properties keep their order.
    const std::vector<codec::StringPair> expected = {{"unit", "C"}, {"X-MQTT-SENDER", "kept: names are exact"}};
    EXPECT_EQ(local.properties.user_properties(), expected);
    EXPECT_TRUE(local.properties.subscription_identifiers().empty());
    EXPECT_EQ(local.properties.string(codec::PropertyId::ContentType)->str(), "text/plain");

    EXPECT_EQ(to_local_publish(received, std::nullopt).topic.str(), "a/b");
}

}  // namespace
}  // namespace quenlo::broker::bridge
