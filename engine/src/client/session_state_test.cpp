#include "client/session_state.hpp"

#include <gtest/gtest.h>

namespace quenlo::client {
namespace {

TEST(FlowControl, ReceiveMaximumBoundsInboundMessages) {
    FlowControl flow(3);
    ASSERT_TRUE(flow.register_inbound(1));
    ASSERT_TRUE(flow.register_inbound(2));
    ASSERT_TRUE(flow.register_inbound(2));  // already in flight: counts once
    ASSERT_TRUE(flow.register_inbound(3));
    auto over = flow.register_inbound(4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "Receive maximum exceeded");
    EXPECT_TRUE(flow.register_inbound(3));  // at the limit, but already in flight
    flow.release_inbound(1);
    flow.release_inbound(1);  // absent: silent
    EXPECT_TRUE(flow.register_inbound(4));
    EXPECT_EQ(flow.in_flight(), 3u);
}

TEST(FlowControl, DefaultLimitIs65535) {
    FlowControl flow;
    for (std::uint32_t id = 1; id <= 65535; ++id) ASSERT_TRUE(flow.register_inbound(static_cast<std::uint16_t>(id)));
    EXPECT_FALSE(flow.register_inbound(0));
    flow.release_inbound(7);
    EXPECT_TRUE(flow.register_inbound(0));
}

TEST(SessionState, ChangesStampTheLastActivityAndReadsDoNot) {
    SessionState s("c", {}, true);
    EXPECT_EQ(s.last_activity(), s.created_at());
    EXPECT_TRUE(s.begin_incoming_qos2(1));
    const auto changed = s.last_activity();
    EXPECT_GT(changed, s.created_at());
    EXPECT_TRUE(s.has_incoming_qos2(1));
    EXPECT_EQ(s.subscription_count(), 0u);
    EXPECT_EQ(s.last_activity(), changed) << "reads leave it";
    s.end_incoming_qos2(1);
    EXPECT_GT(s.last_activity(), changed);
}

TEST(SessionState, IncomingQos2IsNewOnlyUntilItsPubrel) {
    SessionState s("c", {}, true);
    EXPECT_TRUE(s.begin_incoming_qos2(7));
    EXPECT_FALSE(s.begin_incoming_qos2(7));  // retransmission
    EXPECT_TRUE(s.end_incoming_qos2(7));
    EXPECT_FALSE(s.end_incoming_qos2(7));
    EXPECT_TRUE(s.begin_incoming_qos2(7));  // a new message with the same identifier
}

TEST(SessionState, SubscriptionsByFilter) {
    SessionState s("c", {}, true);
    ASSERT_TRUE(s.add_subscription("a/+", {codec::QoS::AtMostOnce}));
    ASSERT_TRUE(s.add_subscription("a/+", {codec::QoS::ExactlyOnce}));
    ASSERT_TRUE(s.add_subscription("$share/g/b/#", {codec::QoS::AtLeastOnce}));
    EXPECT_EQ(s.subscription_count(), 2u);
    EXPECT_EQ(s.subscription("a/+")->qos, codec::QoS::ExactlyOnce);
    auto bad = s.add_subscription("a/#/b", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Invalid topic filter: a/#/b");
    EXPECT_EQ(s.subscription_count(), 2u);
}

}  // namespace
}  // namespace quenlo::client
