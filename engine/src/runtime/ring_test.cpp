#include "runtime/ring.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace quenlo::runtime {
namespace {

// Random pushes and pops against std::deque: same order, same sizes, through
// growth, wrap-around and the release of storage after a drain.
TEST(Ring, BehavesLikeAQueue) {
    std::mt19937 rng(7);
    Ring<std::unique_ptr<int>> ring;
    std::deque<int> model;
    int next = 0;
    bool released_after_drain = false;
    for (int step = 0; step < 20000; ++step) {
        const bool burst = (step / 1000) % 2 == 0;  // phases that grow past the kept size
        const bool push = model.empty() || rng() % 100 < (burst ? 70u : 25u);
        if (push) {
            ring.push_back(std::make_unique<int>(next));
            model.push_back(next++);
        } else {
            const std::size_t slots = ring.slots();
            ASSERT_EQ(*ring.front(), model.front());
            auto v = ring.pop_front();
            ASSERT_TRUE(v);
            ASSERT_EQ(*v, model.front());
            model.pop_front();
            if (model.empty() && slots > Ring<int>::kKeepSlots) {
                EXPECT_EQ(ring.slots(), 0u);
                released_after_drain = true;
            }
        }
        ASSERT_EQ(ring.size(), model.size());
    }
    EXPECT_TRUE(released_after_drain);
}

TEST(Ring, DestroysWhatIsLeft) {
    auto shared = std::make_shared<int>(1);
    {
        Ring<std::shared_ptr<int>> ring;
        for (int i = 0; i < 10; ++i) ring.push_back(shared);
        ring.pop_front();
        EXPECT_EQ(shared.use_count(), 10);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace quenlo::runtime
