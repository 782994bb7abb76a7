/*
 * Checks the Help tab in three ways: the offset each key leads to, the colours and first row of a
 * small drawing, and whole frames against stored goldens.
 */
#include "tui/tabs/help_tab.hpp"

#include <gtest/gtest.h>

#include "tui/render/frame.hpp"
#include "tui/render/palette.hpp"
#include "tui/render/render_golden_for_tests.hpp"
#include "tui/tabs/tab_bodies.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

using testing::expect_golden;
using testing::make_app;

TEST(HelpTabTest, ScrollingKeepsTheLastFiveLinesOnScreen) {
    struct Case {
        const char* name;
        std::size_t lines;
        std::size_t from;
        KeyEvent key;
        std::size_t to;
    };
    // The rows sit on the limits: 30 lines allow offsets 0 to 25, so a page down from 24 ends at
    // 25, not 32, and three lines allow only 0.
    const Case cases[] = {
        {"three lines never scroll", 3, 0, key(KeyCode::Down), 0},
        {"three lines, page down", 3, 0, key(KeyCode::PageDown), 0},
        {"down", 30, 0, key_char('j'), 1},
        {"down stops at lines - 5", 30, 25, key(KeyCode::Down), 25},
        {"up", 30, 4, key_char('k'), 3},
        {"up stops at 0", 30, 0, key(KeyCode::Up), 0},
        {"page down by eight", 30, 0, key(KeyCode::PageDown), 8},
        {"page down stops at lines - 5", 30, 24, key(KeyCode::PageDown), 25},
        {"page up by eight", 30, 20, key(KeyCode::PageUp), 12},
        {"page up stops at 0", 30, 5, key(KeyCode::PageUp), 0},
        {"other keys", 30, 5, key_char('x'), 5},
    };
    for (const auto& c : cases) {
        TuiApp app = make_app();
        app.lang.help_lines.assign(c.lines, "line");
        app.help_scroll = c.from;
        scroll_help(c.key, app);
        EXPECT_EQ(app.help_scroll, c.to) << c.name;
    }
}

TEST(HelpTabTest, NumberedLinesStandOutAndTheTextScrolls) {
    TuiApp app = make_app();
    app.lang.help_lines = {"1. First", " 2. not a heading", "", "plain"};
    Buffer buf({0, 0, 40, 8});
    draw_help_tab(buf, buf.area(), app);
    EXPECT_TRUE(buf.row_text(1).starts_with("│  1. First   ")) << buf.row_text(1);
    // Column 3 is the border plus the two blanks of indent. The second line has a blank of its
    // own, so its "2" is at column 4, and that blank keeps it from counting as a heading.
    EXPECT_EQ(buf.at(3, 1).fg, COLOR_BRIGHT);
    EXPECT_EQ(buf.at(4, 2).fg, COLOR_TEXT);
    // Set directly, because four lines are too few for the keys to scroll; drawing uses the offset
    // as given.
    app.help_scroll = 3;
    buf = Buffer({0, 0, 40, 8});
    draw_help_tab(buf, buf.area(), app);
    EXPECT_TRUE(buf.row_text(1).starts_with("│  plain"));
}

TEST(HelpTabTest, GoldensAtTwoSizesInTwoLanguages) {
    TuiApp app = make_app();
    app.tab = kTabHelp;
    // The large frame is taken scrolled and the small one from the top, so the goldens cover both.
    app.help_scroll = 2;
    Buffer big({0, 0, 120, 32});
    draw_frame(big, big.area(), app, false, false);
    expect_golden("help_120x32", big);
    app.lang = lang::LangPack::zh();
    app.help_scroll = 0;
    Buffer small({0, 0, 64, 20});
    draw_frame(small, small.area(), app, false, false);
    expect_golden("help_64x20_zh", small);
}

}  // namespace
}  // namespace vantrel::tui
