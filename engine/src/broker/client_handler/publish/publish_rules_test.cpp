/*
 * Exercises the publish rules on packets built in memory, with no broker, connection or storage
 * involved. Two of the tests walk tables of cases and compare the texts in full, so rewording a
 * message in the rules means changing the table as well. The third builds acknowledgements
 * directly and inspects the packet type, code and properties. Limits that depend on held messages
 * are fed from a small local set instead of a router.
 */
#include "broker/client_handler/publish/publish_rules.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "broker/config/broker_config.hpp"

namespace quenlo::broker::client_handler::publish {
namespace {

using codec::PropertyId;
using codec::QoS;
using codec::ReasonCode;

// The defaults give a packet that passes every rule with a plain topic, so a case spells out only
// what it varies. The payload is not empty by default because a retained packet with an empty one
// would count as a deletion and skip the limits.
codec::PublishPacket make(std::string_view topic, QoS qos = QoS::AtLeastOnce, bool retain = false,
                          std::string_view payload = "p") {
    codec::PublishPacket p;
    p.topic = topic;
    p.qos = qos;
    p.retain = retain;
    // A QoS 0 PUBLISH carries no identifier. The acknowledgement test expects this same 9 to come
    // back.
    if (qos != QoS::AtMostOnce) p.packet_id = 9;
    p.payload = codec::SharedBytes::copy_of(payload);
    return p;
}

TEST(PublishRulesTest, ClientPublishValidation) {
    struct Case {
        std::string name;
        codec::PublishPacket publish;
        std::string error;  // empty: valid
    };
    // Packets that need a property are prepared ahead of the table. ASSERT makes a property that
    // could not be added stop the test here, instead of showing up later as a puzzling result for
    // its case.
    auto with_sub_id = make("a");
    ASSERT_TRUE(with_sub_id.properties.add_subscription_identifier(4));
    auto bad_response = make("a");
    ASSERT_TRUE(bad_response.properties.add_string(PropertyId::ResponseTopic, "reply/#"));
    auto good_response = make("a");
    ASSERT_TRUE(good_response.properties.add_string(PropertyId::ResponseTopic, "reply/x"));
    // The NUL case gives the length 3 explicitly. Built from the bare literal, the view would end
    // at the NUL and hold just "a", a valid topic, and the expected text would be cut short in the
    // same way.
    const std::vector<Case> cases = {
        {"plain topic", make("a/b/c"), ""},
        {"plus", make("a/+/c"), "Invalid topic name: a/+/c"},
        {"hash", make("a/#"), "Invalid topic name: a/#"},
        {"nul", make(std::string_view("a\0b", 3)), "Invalid topic name: " + std::string("a\0b", 3)},
        {"subscription identifier", with_sub_id,
         "Protocol error: PUBLISH from client must not contain Subscription Identifier [MQTT-3.3.4-6]"},
        {"wildcard response topic", bad_response, "Invalid topic name: reply/#"},
        {"valid response topic", good_response, ""},
    };
    for (const auto& c : cases) {
        auto r = validate_client_publish(c.publish);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            // Must be an ASSERT, since the next line reads the error, which exists only on
            // failure. It leaves the test, so later cases do not run.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
    }
}

TEST(PublishRulesTest, MaximumQosAndRetainedLimits) {
    // The transparent comparator lets contains() take a string_view without building a string.
    std::set<std::string, std::less<>> held = {"r/1", "r/2"};
    // Both lambdas read the same set by reference, so membership and count agree, and `held` must
    // outlive the view.
    RetainedView view{[&](std::string_view t) { return held.contains(t); }, [&] { return held.size(); }};
    struct Case {
        std::string name;
        codec::PublishPacket publish;
        std::uint8_t maximum_qos;
        std::uint64_t max_retained;
        std::uint64_t max_retained_size;
        std::optional<ReasonCode> refused;
        std::string reason_string;
    };
    // Two topics are held, so a limit of 2 is already reached: "r/3" is new and 2 >= 2 refuses it,
    // while "r/1" is a replacement. The deletion also names "r/3", which shows that the empty
    // payload and not the topic lets it pass. The size cases leave the count limit at 0, so only
    // the payload length decides.
    const std::vector<Case> cases = {
        {"QoS 2 over maximum 1", make("t", QoS::ExactlyOnce), 1, 0, 0, ReasonCode::QoSNotSupported,
         "QoS 2 not supported (maximum: 1)"},
        {"QoS 1 at maximum 1", make("t", QoS::AtLeastOnce), 1, 0, 0, std::nullopt, ""},
        {"new retained topic at the limit", make("r/3", QoS::AtLeastOnce, true), 2, 2, 0, ReasonCode::QuotaExceeded,
         "Retained message limit exceeded"},
        {"replacing a retained topic at the limit", make("r/1", QoS::AtLeastOnce, true), 2, 2, 0, std::nullopt, ""},
        {"deleting at the limit", make("r/3", QoS::AtLeastOnce, true, ""), 2, 2, 0, std::nullopt, ""},
        {"not retained at the limit", make("r/3"), 2, 2, 0, std::nullopt, ""},
        {"retained payload too large", make("r/1", QoS::AtLeastOnce, true, "12345"), 2, 0, 4,
         ReasonCode::QuotaExceeded, "Retained message too large"},
        {"retained payload at the size", make("r/1", QoS::AtLeastOnce, true, "1234"), 2, 0, 4, std::nullopt, ""},
    };
    // A fresh configuration for each case keeps one case's limits from reaching the next.
    for (const auto& c : cases) {
        config::BrokerConfig cfg;
        cfg.maximum_qos = c.maximum_qos;
        cfg.max_retained_messages = c.max_retained;
        cfg.max_retained_message_size = c.max_retained_size;
        auto r = check_maximum_qos(c.publish, cfg, "c");
        // The retained limits are consulted only when the QoS check lets the packet pass, so the
        // first refusal is the one compared.
        if (!r) r = check_retained_limits(c.publish, cfg, "c", view);
        // Once both sides agree on whether there is a refusal, `r` and `c.refused` can be
        // dereferenced together below.
        ASSERT_EQ(r.has_value(), c.refused.has_value()) << c.name;
        if (r) {
            EXPECT_EQ(r->reason, *c.refused) << c.name;
            EXPECT_EQ(r->reason_string, c.reason_string) << c.name;
        }
    }
}

TEST(PublishRulesTest, RefusalAcknowledgementByQos) {
    EXPECT_FALSE(publish_ack(make("t", QoS::AtMostOnce), ReasonCode::NotAuthorized, "no", true));

    auto puback = publish_ack(make("t", QoS::AtLeastOnce), ReasonCode::NotAuthorized, "Not authorized", true);
    // Checking the alternative first keeps std::get below from throwing on the wrong packet type.
    ASSERT_TRUE(puback && std::holds_alternative<codec::PubackPacket>(*puback));
    const auto& pa = std::get<codec::PubackPacket>(*puback);
    EXPECT_EQ(pa.packet_id, 9);
    EXPECT_EQ(pa.reason_code, ReasonCode::NotAuthorized);
    EXPECT_EQ(pa.properties.string(PropertyId::ReasonString), "Not authorized");

    // A text is passed but problem information is declined, so the empty properties below show
    // that the flag alone suppresses the Reason String.
    auto pubrec = publish_ack(make("t", QoS::ExactlyOnce), ReasonCode::QuotaExceeded, "Rate limit exceeded", false);
    ASSERT_TRUE(pubrec && std::holds_alternative<codec::PubrecPacket>(*pubrec));
    EXPECT_EQ(std::get<codec::PubrecPacket>(*pubrec).reason_code, ReasonCode::QuotaExceeded);
    EXPECT_TRUE(std::get<codec::PubrecPacket>(*pubrec).properties.empty()) << "no Reason String when not asked";
}

}  // namespace
}  // namespace quenlo::broker::client_handler::publish
