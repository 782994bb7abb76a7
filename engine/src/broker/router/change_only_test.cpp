/*
 * Checks the per-topic payload comparison and the limit on recorded topics directly on a state,
 * without a router.
 */
#include "broker/router/change_only.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::broker::router {
namespace {

TEST(ChangeOnlyState, ComparesPayloadsPerTopic) {
    storage::ChangeOnlyState s;
    // Despite its name, `empty` holds one zero byte, so that spans of length 0 and 1 over it
    // differ only by that byte.
    const std::uint8_t a[] = {'a'}, b[] = {'b'}, empty[] = {0};
    EXPECT_TRUE(payload_changed(s, "t", a)) << "nothing recorded";
    record_payload(s, "t", a);
    EXPECT_FALSE(payload_changed(s, "t", a));
    EXPECT_TRUE(payload_changed(s, "t", b));
    EXPECT_TRUE(payload_changed(s, "u", a)) << "other topic";
    EXPECT_NE(payload_hash(std::span<const std::uint8_t>(empty, 0)), payload_hash(std::span<const std::uint8_t>(empty, 1)))
        << "the length is part of the hash";
}

TEST(ChangeOnlyState, EvictsOneTopicWhenFullAndNeverOnReplace) {
    storage::ChangeOnlyState s;
    const std::uint8_t p[] = {1, 2, 3};
    for (std::size_t i = 0; i < kMaxChangeOnlyTopics; ++i) record_payload(s, "t" + std::to_string(i), p);
    EXPECT_EQ(s.last_payload_hashes.size(), kMaxChangeOnlyTopics);
    // "t5" is already recorded, so its hash is replaced in the full state. The shorter span gives
    // it a different payload.
    record_payload(s, "t5", std::span<const std::uint8_t>(p, 2));
    EXPECT_EQ(s.last_payload_hashes.size(), kMaxChangeOnlyTopics);
    record_payload(s, "new", p);
    EXPECT_EQ(s.last_payload_hashes.size(), kMaxChangeOnlyTopics);
    EXPECT_FALSE(payload_changed(s, "new", p));
    std::size_t missing = 0;
    // Which topic goes is arbitrary, so the test looks for all 10,000 original ones and counts the
    // absent.
    for (std::size_t i = 0; i < kMaxChangeOnlyTopics; ++i)
        missing += !s.last_payload_hashes.contains("t" + std::to_string(i));
    EXPECT_EQ(missing, 1u) << "exactly one older topic made room";
}

}  // namespace
}  // namespace quenlo::broker::router
