/*
 * Pins down how mappings rewrite topics in both directions. One ordered list of overlapping
 * mappings serves the outbound cases, so each expected route also proves which entry won. The
 * inbound cases check direction, the subscribed filter and the local prefix separately.
 */
#include "broker/bridge/topic_mapping.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::bridge {
namespace {

using config::TopicDirection;
using config::TopicMapping;
using Q = config::QoS;

// The local prefix comes before the remote one, and both have the same type, so swapping them
// compiles silently. Outbound cases pass {} for the local prefix to reach the remote one.
TopicMapping mapping(std::string pattern, TopicDirection d, Q qos, std::optional<std::string> local = {},
                     std::optional<std::string> remote = {}) {
    return {std::move(pattern), d, qos, std::move(local), std::move(remote)};
}

TEST(TopicMapping, OutboundTopicAndQos) {
    // The order matters: "sensors/a/temp" matches the second, third and last entries and must take
    // "edge/" from the second. The catch-all stands last, or it would take the topics meant for
    // the others.
    const std::vector<TopicMapping> mappings = {
        mapping("in/#", TopicDirection::in, Q::ExactlyOnce, {}, "never/"),
        mapping("sensors/+/temp", TopicDirection::out, Q::AtLeastOnce, {}, "edge/"),
        mapping("sensors/#", TopicDirection::both, Q::ExactlyOnce, {}, "all/"),
        mapping("plain/#", TopicDirection::out, Q::AtMostOnce),
        mapping("#", TopicDirection::both, Q::AtLeastOnce, {}, "any"),
    };
    // An expected nullopt means the topic stays on the local broker.
    struct Case {
        const char* topic;
        std::optional<OutboundRoute> expected;
    };
    const Case cases[] = {
        {"sensors/a/temp", OutboundRoute{"edge/sensors/a/temp", codec::QoS::AtLeastOnce}},  // first match wins
        {"sensors/a/hum", OutboundRoute{"all/sensors/a/hum", codec::QoS::ExactlyOnce}},
        {"sensors", OutboundRoute{"all/sensors", codec::QoS::ExactlyOnce}},                // "#" matches the parent
        {"plain/x", OutboundRoute{"plain/x", codec::QoS::AtMostOnce}},                       // no prefix: unchanged
        {"in/x", OutboundRoute{"anyin/x", codec::QoS::AtLeastOnce}},                         // "in" mappings passed over
        {"other", OutboundRoute{"anyother", codec::QoS::AtLeastOnce}},                       // no separator added
        {"$SYS/broker/uptime", std::nullopt},
        {"$other/x", std::nullopt},                                                          // "#" opens no "$" topic
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(map_outbound(mappings, c.topic), c.expected);
    }
    // With no mappings nothing is forwarded.
    EXPECT_EQ(map_outbound({}, "a"), std::nullopt);
    // "$SYS/#" would match the uptime topic, so the nullopt below can only come from the "$SYS/"
    // check. The bare "$SYS" entry supplies the "x/" route.
    const std::vector<TopicMapping> dollar = {mapping("$SYS", TopicDirection::out, Q::AtMostOnce, {}, "x/"),
                                              mapping("$SYS/#", TopicDirection::out, Q::AtMostOnce)};
    EXPECT_EQ(map_outbound(dollar, "$SYS/broker/uptime"), std::nullopt);
    // Only "$SYS/" is held back: "$SYS" itself maps like any topic.
    EXPECT_EQ(map_outbound(dollar, "$SYS"), (OutboundRoute{"x/$SYS", codec::QoS::AtMostOnce}));
}

// A mapping with direction both counts as inbound here and is also used outbound in the test
// above.
TEST(TopicMapping, InboundFiltersAndLocalTopics) {
    EXPECT_FALSE(is_inbound(mapping("a/#", TopicDirection::out, Q::AtMostOnce)));
    EXPECT_TRUE(is_inbound(mapping("a/#", TopicDirection::in, Q::AtMostOnce)));
    EXPECT_TRUE(is_inbound(mapping("a/#", TopicDirection::both, Q::AtMostOnce)));
    EXPECT_EQ(remote_filter(mapping("sensors/#", TopicDirection::in, Q::AtMostOnce, {}, "up/")), "up/sensors/#");
    EXPECT_EQ(remote_filter(mapping("sensors/#", TopicDirection::in, Q::AtMostOnce)), "sensors/#");
    struct Case {
        std::optional<std::string> prefix;
        const char* expected;
    };
    // An empty prefix gives the same topic as none, and "site" without a slash runs straight into
    // the topic.
    const Case cases[] = {{"site/", "site/a/b"}, {"site", "sitea/b"}, {std::nullopt, "a/b"}, {"", "a/b"}};
    for (const auto& c : cases) EXPECT_EQ(local_topic(c.prefix, "a/b"), c.expected);
}

}  // namespace
}  // namespace quenlo::broker::bridge
