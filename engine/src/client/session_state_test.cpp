#include "client/session_state.hpp"

#include <gtest/gtest.h>

namespace quenlo::client {
namespace {

TEST(SessionState, ChangesStampTheLastActivityAndReadsDoNot) {
    SessionState s("c", {}, true);
    EXPECT_EQ(s.last_activity(), s.created_at());
    ASSERT_TRUE(s.add_subscription("a", {}));
    const auto changed = s.last_activity();
    EXPECT_GT(changed, s.created_at());
    EXPECT_TRUE(s.subscription("a"));
    EXPECT_EQ(s.subscription_count(), 1u);
    EXPECT_EQ(s.last_activity(), changed) << "reads leave it";
    s.remove_subscription("a");
    EXPECT_GT(s.last_activity(), changed);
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
