// When a publisher's short wait for QoS 0 copies runs out, which subscribers
// it waits on for and which are marked lagging.

#include "broker/router/client_outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace quenlo::broker::router {
namespace {

// A subscriber that has taken `taken` messages and keeps up once it took
// `asked` of them during a wait.
struct FakeHold final : PublisherHold {
    FakeHold(std::uint64_t taken_so_far, std::uint64_t asked_of_it) : count(taken_so_far), asked(asked_of_it) {}
    std::uint64_t taken() const override { return count; }
    bool keeps_up(std::uint64_t taken_meanwhile) const override { return taken_meanwhile >= asked; }
    void mark_lagging() override { lagging = true; }

    std::uint64_t count;
    std::uint64_t asked;
    bool lagging = false;
};

TEST(KeepDraining, WaitsOnForSubscribersThatTookWhatTheWaitAskedAndMarksTheRestLagging) {
    struct Case {
        const char* name;
        std::uint64_t taken_meanwhile;
        bool counted_when_begun;  // false: found slow after the wait began
        bool waited_for;
    };
    const Case cases[] = {
        {"took nothing (stopped)", 0, true, false},     {"took less than asked", 1023, true, false},
        {"took what was asked", 1024, true, true},      {"took more (fan-in kept it full)", 50000, true, true},
        {"found after the wait began", 0, false, true},
    };
    SlowSubscribers slow;
    std::vector<std::shared_ptr<FakeHold>> holds;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        holds.push_back(std::make_shared<FakeHold>(100 * i, 1024));
        if (cases[i].counted_when_begun) slow.push_back(holds.back());
    }
    const TakenCounts begun = taken_counts(slow);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        holds[i]->count += cases[i].taken_meanwhile;
        if (!cases[i].counted_when_begun) slow.push_back(holds[i]);
    }

    const TakenCounts next = keep_draining(slow, begun);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const bool kept = std::ranges::find(slow, holds[i]) != slow.end();
        EXPECT_EQ(kept, c.waited_for) << c.name;
        EXPECT_EQ(holds[i]->lagging, !c.waited_for) << c.name;
        const auto counted = std::ranges::find(next, holds[i].get(), &TakenCounts::value_type::first);
        if (c.waited_for) {
            ASSERT_NE(counted, next.end()) << c.name;
            EXPECT_EQ(counted->second, holds[i]->count) << c.name << ": the new wait counts from now";
        } else {
            EXPECT_EQ(counted, next.end()) << c.name;
        }
    }
}

}  // namespace
}  // namespace quenlo::broker::router
