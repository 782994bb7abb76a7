/*
 * Table-driven tests of topic matching, validation, the shared-subscription split and the client
 * id rule. Each table loop prints the offending input on failure, so a new case needs only a new
 * row.
 */
#include "codec/topic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::codec {
namespace {

// Rows give the filter first, whereas topic_matches_filter takes the topic first; the loop swaps
// them.
TEST(TopicMatch, Table) {
    struct Case {
        const char* filter;
        const char* topic;
        bool matches;
    };
    // Many rows come in pairs that differ in one detail. "a/#" matches "a" because "#" is met
    // before the topic runs out, while "a/+" does not because "+" needs a level to consume.
    const Case cases[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/c", false},
        {"a/b", "a/b/c", false},
        {"a/b/c", "a/b", false},
        {"a/+", "a/b", true},
        {"a/+", "a/", true},  // "+" matches an empty level
        {"a/+", "a", false},
        {"a/+", "a/b/c", false},
        {"+/+", "/x", true},
        {"+", "/x", false},
        {"/+", "/x", true},
        {"+/b/+", "a/b/c", true},
        {"a/#", "a", true},  // "#" matches the parent level too
        {"a/#", "a/", true},
        {"a/#", "a/b/c", true},
        {"a/#", "ab", false},
        {"a/#", "b/a", false},
        {"#", "a/b/c", true},
        {"#", "/", true},
        {"a//b", "a//b", true},
        {"a/+/b", "a//b", true},
        {"A/b", "a/b", false},  // case-sensitive
        {"a/+/#", "a/b", true},
        {"a/+/#", "a", false},
        // "$" topics are not reached by a leading wildcard [MQTT-4.7.2-1].
        {"#", "$SYS/broker/uptime", false},
        {"+/broker/uptime", "$SYS/broker/uptime", false},
        {"+", "$SYS", false},
        {"$SYS/#", "$SYS/broker/uptime", true},
        {"$SYS/#", "$SYS", true},
        {"$SYS/+/uptime", "$SYS/broker/uptime", true},
        {"a/#", "a/$b", true},  // only the first level is special
        {"$share/g/a/#", "a/b", false},  // a shared filter must be split first
        {"$share/g/a/#", "$share/g/a/b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(topic_matches_filter(c.topic, c.filter), c.matches) << c.filter << " vs " << c.topic;
    }
}

TEST(TopicValidate, NamesAndFilters) {
    struct Case {
        // A std::string rather than a C string, so that a row can hold an embedded NUL and texts
        // of 65,535 and 65,536 bytes, either side of the length limit.
        std::string text;
        bool name_ok;
        bool filter_ok;
    };
    const Case cases[] = {
        {"a/b", true, true},
        {"/", true, true},
        {"a//b", true, true},
        {"", false, false},
        {std::string(65535, 'a'), true, true},
        {std::string(65536, 'a'), false, false},
        {std::string("a\0b", 3), false, false},
        {"a/+", false, true},
        {"+", false, true},
        {"#", false, true},
        {"a/#", false, true},
        {"+/+/#", false, true},
        {"a+", false, false},
        {"a/b+/c", false, false},
        {"#/a", false, false},
        {"a/#/b", false, false},
        {"a#", false, false},
        {"a/##", false, false},
        {"$SYS/x", true, true},
    };
    for (const auto& c : cases) {
        // Only the first 20 characters are printed, which keeps the long rows from flooding the
        // output.
        EXPECT_EQ(validate_topic_name(c.text), c.name_ok) << c.text.substr(0, 20);
        EXPECT_EQ(validate_topic_filter(c.text), c.filter_ok) << c.text.substr(0, 20);
    }
    auto r = check_topic_name("a/+");
    // ASSERT ends the test here, since error() may only be read when there is no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Invalid topic name: a/+");
}

TEST(TopicSharedSubscription, Split) {
    struct Case {
        const char* text;
        const char* filter;
        const char* share;  // nullptr: not shared
    };
    // The near misses fail at different points: "$share" is too short, "$shared/g/a" lacks the
    // prefix, and "$share/g" has the prefix but no second slash. Each comes back whole as the
    // filter.
    const Case cases[] = {
        {"$share/g/a/#", "a/#", "g"},
        {"$share/group/x", "x", "group"},
        {"$share//a", "a", ""},      // an empty name stays empty
        {"$share/g/", "", "g"},      // empty filter: rejected later by validation
        {"$share/g", "$share/g", nullptr},
        {"$share/", "$share/", nullptr},
        {"$share", "$share", nullptr},
        {"$shared/g/a", "$shared/g/a", nullptr},
        {"a/b", "a/b", nullptr},
    };
    for (const auto& c : cases) {
        // The returned views point into the literals of the table, so they stay valid through the
        // checks.
        auto s = split_shared_subscription(c.text);
        EXPECT_EQ(s.filter, c.filter) << c.text;
        if (c.share) {
            // Must stop the test on failure, because the next line dereferences the optional.
            ASSERT_TRUE(s.share_name.has_value()) << c.text;
            EXPECT_EQ(*s.share_name, c.share) << c.text;
        } else {
            EXPECT_FALSE(s.share_name.has_value()) << c.text;
        }
    }
}

// Covers both sides of the 128-byte limit and each forbidden character. The NUL case passes its
// length, as the text would otherwise be cut to "a" and accepted.
TEST(TopicClientId, Rule) {
    EXPECT_TRUE(validate_client_id(""));
    EXPECT_TRUE(validate_client_id(std::string(128, 'c')));
    EXPECT_FALSE(validate_client_id(std::string(129, 'c')));
    EXPECT_FALSE(validate_client_id("a/b"));
    EXPECT_FALSE(validate_client_id("a\\b"));
    EXPECT_FALSE(validate_client_id(std::string("a\0b", 3)));
    EXPECT_TRUE(validate_client_id("cert:device-1"));
}

}  // namespace
}  // namespace quenlo::codec
