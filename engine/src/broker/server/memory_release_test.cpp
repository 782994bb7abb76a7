/*
 * Feeds a TrimPolicy one observation after another, called looks in the case names, and checks at
 * each whether it asks for a trim. The policy keeps state between calls, so the rows of a case are
 * read in order and an expected value depends on the rows before it. The three tests add one input
 * at a time: the connection count, then a running total of messages, then a running total of
 * removed records. In the rows, a trim takes both a large enough change since the mark or the last
 * trim and a look at which that change has stopped.
 */
#include "broker/server/memory_release.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenlo::broker::server {
namespace {

struct TrimCase {
    const char* name;
    std::vector<std::size_t> counts;
    std::vector<bool> trims;
};

// The limit here is a drop of 256. In {1000, 900, 744, 744} the drop is exactly 256 at the first
// 744, which is enough, but the count is still falling there, so the trim comes one look later. In
// {1000, 700, 710} a small rise ends the fall too, 290 below the mark. After a trim at 700 the
// mark is 700, so 500 and 600 are too close to it.
TEST(TrimPolicy, TrimsOnceTheCountFellFarBelowItsHighWaterMark) {
    const std::vector<TrimCase> cases = {
        {"a crowd leaves at once: trimmed when it has gone", {0, 2000, 2000, 10, 10}, {false, false, false, false, true}},
        {"a crowd leaving over several looks", {3000, 2000, 1000, 0, 0}, {false, false, false, false, true}},
        {"newcomers after the crowd left do not hold the trim back", {1000, 700, 710}, {false, false, true}},
        {"a few leave, then more: the drop counts from the mark", {1000, 900, 744, 744}, {false, false, false, true}},
        {"steady churn near the mark never trims", {500, 400, 500, 300, 500}, {false, false, false, false, false}},
        {"after a trim the mark starts from the new count",
         {1000, 700, 700, 500, 600},
         {false, false, true, false, false}},
        {"growth alone never trims", {0, 100, 1000, 20000}, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        TrimPolicy policy(256);
        // The loop below indexes both lists by the length of counts, so a case with lists of
        // unequal length has to stop the test here.
        ASSERT_EQ(c.counts.size(), c.trims.size()) << c.name;
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            EXPECT_EQ(policy.should_trim(c.counts[i]), c.trims[i]) << c.name << ", step " << i;
        }
    }
}

// One look: messages is a running total, so a quiet look repeats the number of the row before.
struct LoadStep {
    std::size_t connections;
    std::uint64_t messages;
    bool trim;
};

struct LoadCase {
    const char* name;
    std::vector<LoadStep> steps;
};

// Second limit: 10'000 messages since the start or the last trim. After the trim at 20'000, a
// quiet look at 25'000 counts only 5'000, while one at 31'000 counts 11'000 and trims. A falling
// connection count delays the trim even when the messages have stopped, as the row with 60 clients
// shows.
TEST(TrimPolicy, TrimsOnceABurstOfMessagesHasPassedAndTheBrokerIsQuiet) {
    const std::vector<LoadCase> cases = {
        {"a burst, then a quiet look: trimmed with the clients still there",
         {{128, 0, false}, {128, 40'000, false}, {128, 90'000, false}, {128, 90'000, true}, {128, 90'000, false}}},
        {"the clients leave as the burst ends: trimmed once they have gone",
         {{128, 0, false}, {128, 50'000, false}, {60, 50'000, false}, {0, 50'000, false}, {0, 50'000, true}}},
        {"a light load never trims, quiet or not",
         {{2, 0, false}, {2, 4'000, false}, {2, 9'000, false}, {2, 9'000, false}, {2, 9'000, false}}},
        {"a steady load is not quiet",
         {{64, 0, false}, {64, 30'000, false}, {64, 60'000, false}, {64, 90'000, false}}},
        {"after a trim the burst counts from there",
         {{8, 0, false},
          {8, 20'000, false},
          {8, 20'000, true},
          {8, 25'000, false},
          {8, 25'000, false},
          {8, 31'000, false},
          {8, 31'000, true}}},
    };
    for (const auto& c : cases) {
        TrimPolicy policy(256, 10'000);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const LoadStep& s = c.steps[i];
            EXPECT_EQ(policy.should_trim(s.connections, s.messages), s.trim) << c.name << ", step " << i;
        }
    }
}

struct RemovalStep {
    std::size_t connections;
    std::uint64_t messages;
    std::uint64_t records_removed;  // the router's total so far
    bool trim;
};

struct RemovalCase {
    const char* name;
    std::vector<RemovalStep> steps;
};

// One connection can hold most of the heap: its subscription records go when
// it leaves, and that alone is reason enough to trim once the removal is over.
TEST(TrimPolicy, TrimsOnceManySubscriptionRecordsWereRemovedAndRemovalStopped) {
    // Drops in the connection count stay under 256 here, so the removals decide, except in the
    // last case. There the messages cause the trim at 9'000 removals, and the later total of
    // 11'000 counts as 2'000 only.
    const std::vector<RemovalCase> cases = {
        {"one client with many filters leaves: trimmed on the next quiet look",
         {{1, 0, 0, false}, {1, 0, 0, false}, {0, 0, 100'000, false}, {0, 0, 100'000, true}, {0, 0, 100'000, false}}},
        {"it leaves as others connect: the count rising does not hold the trim back",
         {{1, 0, 0, false}, {0, 0, 50'000, false}, {5, 0, 50'000, true}}},
        {"removals spread over several looks are added up",
         {{3, 0, 0, false}, {3, 0, 4'000, false}, {3, 0, 4'000, false}, {3, 0, 8'000, false}, {3, 0, 8'000, false},
          {3, 0, 12'000, false}, {3, 0, 12'000, true}}},
        {"steady removals never trim while they go on",
         {{2, 0, 0, false}, {2, 0, 20'000, false}, {2, 0, 40'000, false}, {2, 0, 60'000, false}}},
        {"a few clients with a few filters each never trim",
         {{40, 0, 0, false}, {30, 0, 200, false}, {30, 0, 200, false}, {40, 0, 900, false}, {40, 0, 900, false}}},
        {"connections still leaving are waited for",
         {{300, 0, 0, false}, {200, 0, 30'000, false}, {100, 0, 30'000, false}, {100, 0, 30'000, true}}},
        {"after a trim the removals count from there",
         {{1, 0, 0, false},
          {0, 0, 20'000, false},
          {0, 0, 20'000, true},
          {1, 0, 25'000, false},
          {1, 0, 25'000, false},
          {0, 0, 31'000, false},
          {0, 0, 31'000, true}}},
        {"a trim for messages also counts the removals so far",
         {{8, 0, 0, false}, {8, 20'000, 9'000, false}, {8, 20'000, 9'000, true}, {8, 20'000, 11'000, false},
          {8, 20'000, 11'000, false}}},
    };
    for (const auto& c : cases) {
        TrimPolicy policy(256, 10'000, 10'000);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const RemovalStep& s = c.steps[i];
            EXPECT_EQ(policy.should_trim(s.connections, s.messages, s.records_removed), s.trim)
                << c.name << ", step " << i;
        }
    }
}

}  // namespace
}  // namespace quenlo::broker::server
