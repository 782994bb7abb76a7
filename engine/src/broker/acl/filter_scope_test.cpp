#include "broker/acl/filter_scope.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::acl {
namespace {

struct Case {
    const char* pattern;
    const char* filter;
    bool covered;
    bool overlap;
};

// Each row is checked against both relations; "covered" must imply "overlap".
const Case kCases[] = {
    // plain topics behave as topic matching
    {"a/b", "a/b", true, true},
    {"a/b", "a/c", false, false},
    {"a/+", "a/b", true, true},
    {"a/#", "a", true, true},  // "#" includes the parent level
    {"#", "$SYS/x", false, false},
    {"+/x", "$SYS/x", false, false},
    {"$SYS/#", "$SYS/x", true, true},
    // wildcards in the filter are wildcards
    {"sensors/+", "sensors/#", false, true},
    {"sensors/#", "sensors/+/temp", true, true},
    {"sensors/#", "sensors/#", true, true},
    {"sensors/+", "sensors/+", true, true},
    {"sensors/temp", "sensors/+", false, true},
    {"sensors/a/#", "sensors/#", false, true},
    {"+", "#", false, true},
    {"#", "#", true, true},
    {"#", "+/+", true, true},
    {"+/#", "#", true, true},  // every topic has a first level
    {"a/+/#", "a/#", false, true},  // "a" itself escapes
    {"+/+", "+/#", false, true},
    {"a/#", "#", false, true},
    {"b/#", "a/+", false, false},
    {"a/+/c", "a/+/d", false, false},
    {"a/b/c", "a/b", false, false},
    {"a/b", "a/b/#", false, true},
    // a leading wildcard of either side never meets a "$" first level
    {"$SYS/#", "#", false, false},
    {"$SYS/+", "+/+", false, false},
    // shared subscriptions are judged as the text sent
    {"a/b", "$share/g/a/b", false, false},
    {"#", "$share/g/a/b", false, false},
    {"$share/g/a/b", "$share/g/a/b", true, true},
    {"$share/+/a/#", "$share/g/a/+", true, true},
    // empty levels are levels
    {"a//b", "a/+/b", false, true},
    {"a/+/b", "a//b", true, true},
};

TEST(FilterScope, CoverAndOverlapTable) {
    for (const auto& c : kCases) {
        EXPECT_EQ(filter_covered_by(c.pattern, c.filter), c.covered) << c.pattern << " covers " << c.filter;
        EXPECT_EQ(filters_overlap(c.pattern, c.filter), c.overlap) << c.pattern << " overlaps " << c.filter;
        if (c.covered) {
            EXPECT_TRUE(c.overlap) << "table row inconsistent: " << c.pattern << " " << c.filter;
        }
    }
}

TEST(FilterScope, OverlapIsSymmetric) {
    for (const auto& c : kCases)
        EXPECT_EQ(filters_overlap(c.pattern, c.filter), filters_overlap(c.filter, c.pattern))
            << c.pattern << " / " << c.filter;
}

}  // namespace
}  // namespace quenlo::broker::acl
