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
        ASSERT_EQ(c.counts.size(), c.trims.size()) << c.name;
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            EXPECT_EQ(policy.should_trim(c.counts[i]), c.trims[i]) << c.name << ", step " << i;
        }
    }
}

}  // namespace
}  // namespace quenlo::broker::server
