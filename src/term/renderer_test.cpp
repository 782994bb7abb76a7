/*
 * Checks the bytes render_diff returns for pairs of small buffers. Where the second frame starts
 * as a copy of the first, the sizes match and no screen clear is sent; the first test passes an
 * empty buffer to force one. The last test scans the output byte by byte instead of comparing it
 * whole.
 */
#include "term/renderer.hpp"

#include <gtest/gtest.h>

namespace vantrel::term {
namespace {

TEST(RendererTest, FirstFrameClearsAndWritesEveryCellWithItsColours) {
    Buffer next({0, 0, 2, 1});
    next.set_string(0, 0, "ab", Style{.fg = Rgb{1, 2, 3}, .bg = Rgb{4, 5, 6}});
    EXPECT_EQ(render_diff(Buffer{}, next), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[38;2;1;2;3m\x1b[48;2;4;5;6mab\x1b[0m");
}

TEST(RendererTest, OnlyChangedCellsAreWrittenWithMinimalMovesAndColours) {
    Buffer prev({0, 0, 6, 2});
    Buffer next = prev;
    EXPECT_EQ(render_diff(prev, next), "");
    next.set_string(2, 1, "xy", Style{.fg = Rgb{9, 9, 9}});
    next.set_string(5, 1, "z", Style{.fg = Rgb{9, 9, 9}});
    // Positions are 1-based, so cell (2, 1) is sent as 2;3. After xy the cursor stands at column
    // 5, so z at column 6 needs its own move, while its colours still hold and are not repeated.
    EXPECT_EQ(render_diff(prev, next),
              "\x1b[2;3H\x1b[38;2;9;9;9m\x1b[49mxy\x1b[2;6Hz\x1b[0m");
}

TEST(RendererTest, WideGraphemesAdvanceTheCursorByTwo) {
    Buffer prev({0, 0, 4, 1});
    Buffer next = prev;
    next.set_string(0, 0, "\u754cab", {});
    EXPECT_EQ(render_diff(prev, next), "\x1b[1;1H\x1b[39m\x1b[49m\u754cab\x1b[0m");
}

TEST(RendererTest, NoRawControlBytesReachTheOutput) {
    Buffer prev({0, 0, 10, 1});
    Buffer next = prev;
    next.set_string(0, 0, "\x1b[2J\x07\x9b", {});
    const std::string out = render_diff(prev, next);
    // Every ESC in the output starts one of our own CSI sequences.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c == 0x1b) {
            ASSERT_LT(i + 1, out.size());
            EXPECT_EQ(out[i + 1], '[');
            // A leaked ESC[2J would run on to a later H or m, and its J would then fail the digits
            // check.
            const auto end = out.find_first_of("Hm", i);
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(out.substr(i + 2, end - i - 2).find_first_not_of("0123456789;"), std::string::npos);
            i = end;
        } else {
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << "byte " << int(c) << " at " << i;
        }
    }
    EXPECT_NE(out.find("\u241b[2J\u2407\ufffd"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::term
