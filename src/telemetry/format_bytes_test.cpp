/*
 * Pins the text on both sides of the unit limits and at the largest count.
 */
#include "telemetry/format_bytes.hpp"

#include <gtest/gtest.h>

namespace vantrel::telemetry {
namespace {

TEST(FormatBytes, UnitBoundaries) {
    struct Case {
        std::uint64_t n;
        const char* text;
    };
    // UINT64_MAX becomes 2^64 as a double, and 2^64 / 2^30 is 17179869184.
    for (const Case& c : {Case{0, "0B"}, Case{1023, "1023B"}, Case{1024, "1.0K"}, Case{1536, "1.5K"},
                          Case{1048575, "1024.0K"}, Case{1048576, "1.0M"}, Case{1073741823, "1024.0M"},
                          Case{1073741824, "1.0G"}, Case{UINT64_MAX, "17179869184.0G"}}) {
        EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
    }
}

}  // namespace
}  // namespace vantrel::telemetry
