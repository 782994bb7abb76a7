/*
 * Checks split() when there is room to spare and when there is too little, and the edge rules of
 * Rect.
 */
#include "term/geometry.hpp"

#include <gtest/gtest.h>

namespace vantrel::term {
namespace {

std::vector<std::uint16_t> heights(const std::vector<Rect>& rs) {
    std::vector<std::uint16_t> out;
    for (const auto& r : rs) out.push_back(r.height);
    return out;
}

TEST(GeometryTest, SplitGivesTheRestToMinAndShrinksWithoutLeavingTheArea) {
    const Rect area{0, 0, 80, 24};
    auto rows = split(area, Direction::Vertical, {Length(3), Length(3), Min(8), Length(2)});
    // The lengths add up to 16, so Min takes the other 8 rows and the last piece starts at 3 + 3 +
    // 16 = 22.
    EXPECT_EQ(heights(rows), (std::vector<std::uint16_t>{3, 3, 16, 2}));
    EXPECT_EQ(rows[3].y, 22);
    EXPECT_EQ(heights(split({0, 0, 10, 12}, Direction::Vertical, {Length(3), Length(3), Min(8), Length(2)})),
              (std::vector<std::uint16_t>{3, 3, 4, 2}));
    // Min alone cannot absorb the excess of 12, so the pieces below and above it shrink too.
    EXPECT_EQ(heights(split({0, 0, 10, 4}, Direction::Vertical, {Length(3), Length(3), Min(8), Length(2)})),
              (std::vector<std::uint16_t>{3, 1, 0, 0}));
    // Percentages round down to 26, 26 and 27; the last column gets the missing 2.
    auto cols = split({2, 0, 81, 1}, Direction::Horizontal, {Percentage(33), Percentage(33), Percentage(34)});
    EXPECT_EQ(cols[0].x, 2);
    EXPECT_EQ(cols[0].width, 26);
    EXPECT_EQ(cols[1].width, 26);
    EXPECT_EQ(cols[2].width, 29);
    EXPECT_EQ(cols[2].right(), 83);
}

TEST(GeometryTest, RectanglesSaturateAndIntersect) {
    const Rect r{65530, 0, 100, 1};
    EXPECT_EQ(r.right(), 65535);
    EXPECT_TRUE(Rect({1, 1, 2, 2}).contains(2, 2));
    // The right edge is 1 + 2 = 3 and lies outside.
    EXPECT_FALSE(Rect({1, 1, 2, 2}).contains(3, 1));
    EXPECT_EQ(Rect({0, 0, 10, 10}).intersect({5, 5, 10, 10}), (Rect{5, 5, 5, 5}));
    EXPECT_TRUE(Rect({0, 0, 1, 1}).inner(1).empty());
}

}  // namespace
}  // namespace vantrel::term
