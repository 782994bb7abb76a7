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

}  // namespace
}  // namespace vantrel::runner
