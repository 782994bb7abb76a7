// The load balancer's backend for a client: the same one every time, by the
// hash of its identifier.
#include "broker/config/delivery_config.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::config {
namespace {

TEST(LoadBalancerSelectBackend, StableChoiceByIdentifierHash) {
    LoadBalancerConfig none;
    EXPECT_EQ(none.select_backend("client-1"), nullptr);

    LoadBalancerConfig one{{"mqtt://only:1883"}};
    for (const char* id : {"", "a", "client-1"}) EXPECT_EQ(*one.select_backend(id), "mqtt://only:1883");

    // Expected positions: hash_str(id) % n from the reference SipHash-1-3 of
    // crypto/siphash_test.cpp.
    LoadBalancerConfig two{{"A", "B"}};
    LoadBalancerConfig three{{"A", "B", "C"}};
    struct Case {
        const char* id;
        const char* of_two;
        const char* of_three;
    };
    const Case cases[] = {
        {"a", "B", "A"}, {"b", "A", "B"}, {"d", "B", "B"}, {"client-2", "B", "C"}, {"", "B", "B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*two.select_backend(c.id), c.of_two) << c.id;
        EXPECT_EQ(*three.select_backend(c.id), c.of_three) << c.id;
        EXPECT_EQ(two.select_backend(c.id), two.select_backend(c.id));  // same element every time
    }
}

}  // namespace
}  // namespace quenlo::broker::config
