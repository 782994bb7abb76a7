/*
 * Checks that the ring drops its oldest lines past 300 while its count goes on, and that since()
 * turns sequence numbers into the right held lines.
 */
#include "runner/log_ring.hpp"

#include <gtest/gtest.h>

namespace vantrel::runner {
namespace {

std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
    return out;
}

TEST(LogRing, KeepsTheLast300AndCountsEveryLine) {
    LogRing ring;
    for (const auto& l : numbered(1, 350)) ring.push(l);
    EXPECT_EQ(ring.total(), 350u);
    EXPECT_EQ(ring.lines(), numbered(51, 350));
}

TEST(LogRing, SinceReturnsTheHeldLinesFromASequenceNumber) {
    struct Case {
        int pushed;
        std::uint64_t since;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {0, 0, {}},
        {1, 0, numbered(0, 0)},
        {5, 3, numbered(3, 4)},
        {5, 5, {}},
        {5, 99, {}},
        {350, 0, numbered(50, 349)},  // lines 0..49 are gone
        {350, 49, numbered(50, 349)},
        {350, 340, numbered(340, 349)},
        {350, 350, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pushed) + " pushed, since " + std::to_string(c.since));
        LogRing ring;
        // Numbered from 0, each text matches its sequence number. With 0 pushed the range is 0 to
        // -1, which is empty.
        for (const auto& l : numbered(0, c.pushed - 1)) ring.push(l);
        auto got = ring.since(c.since);
        EXPECT_EQ(got.total, static_cast<std::uint64_t>(c.pushed));
        EXPECT_EQ(got.lines, c.lines);
    }
}

}  // namespace
}  // namespace vantrel::runner
