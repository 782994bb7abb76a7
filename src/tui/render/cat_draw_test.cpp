/*
 * Checks the cat's drawing on small hand-filled buffers, and its handling of the pointer through a
 * full frame and dispatch_event. The drawing tests set app.cat directly, call draw_cat and read
 * back cells, ledges and hit areas. The pointer test needs draw_frame first, because that gives
 * the cat the position which the clicks then aim at.
 */
#include "tui/render/cat_draw.hpp"

#include <gtest/gtest.h>

#include "cat_pet/cat_sprites.hpp"
#include "tui/event_loop.hpp"
#include "tui/render/frame.hpp"
#include "tui/render/palette.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

using testing::make_app;
using testing::ScriptedDaemon;

// The scan covers rows 5 to 17 here. Row 5 has exactly ten border cells and counts, row 8 has nine
// and does not.
TEST(CatDrawTest, LedgesAreRowsOfTenBorderCellsBelowTheStatusBox) {
    Buffer buf({0, 0, 40, 20});
    const Style s{};
    for (std::uint16_t x = 0; x < 40; ++x) buf.set_symbol(x, 2, "─", s);  // the tab bar's base: never looked at
    for (std::uint16_t x = 0; x < 10; ++x) buf.set_symbol(x, 5, "─", s);
    for (std::uint16_t x = 0; x < 9; ++x) buf.set_symbol(x, 8, "─", s);
    // Single and double lines add up in one count: five "═" on the even columns and five "─" on
    // the odd ones make row 11 a ledge.
    for (std::uint16_t x = 0; x < 5; ++x) buf.set_symbol(x * 2, 11, "═", s);
    for (std::uint16_t x = 0; x < 5; ++x) buf.set_symbol(x * 2 + 1, 11, "─", s);
    for (std::uint16_t x = 0; x < 40; ++x) buf.set_symbol(x, 18, "─", s);  // the last two rows: too low
    EXPECT_EQ(find_ledges(buf, buf.area()), (std::vector<std::uint16_t>{5, 11}));
}

TEST(CatDrawTest, PlacedOnceOnALedgeAndDrawnWithTransparentBlanks) {
    TuiApp app = make_app();
    // A fixed generator state makes the position and the pose the same on every run.
    app.cat.rng = 99;
    Buffer buf({0, 0, 80, 24});
    // The dots stand for earlier content, so a cell the cat leaves alone can be told from one it
    // blanked.
    for (std::uint16_t y = 0; y < 24; ++y) buf.set_string(0, y, std::string(80, '.'), {});
    for (std::uint16_t x = 0; x < 80; ++x) buf.set_symbol(x, 15, "─", {});
    draw_cat(buf, buf.area(), app);
    const CatPet& cat = app.cat;
    ASSERT_TRUE(cat.placed);
    EXPECT_EQ(cat.ledges, (std::vector<std::uint16_t>{15}));
    EXPECT_EQ(cat.y, 12);  // three rows above the ledge
    EXPECT_GE(cat.x, 2);

    const auto lines = cat_sprite(cat);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // Reading cells straight from cat.x and cat.y relies on a lift of zero and a position that
        // the drawing does not have to clamp.
        const auto y = static_cast<std::uint16_t>(cat.y + i);
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        const std::size_t last = line.find_last_not_of(' ');
        for (std::size_t j = 0; j < line.size(); ++j) {
            const Cell& c = buf.at(static_cast<std::uint16_t>(cat.x + j), y);
            if (line[j] != ' ') {
                EXPECT_EQ(c.symbol, std::string(1, line[j]));
                EXPECT_NE(c.fg, COLOR_TEXT);
            } else if (j + 1 < first || j > last + 1) {
                // With ink from column 3 to 6, columns 0, 1 and 8 onwards must be untouched, while
                // 2 and 7 belong to the blanked margin. Row 15 keeps its ledge symbol, not a dot.
                EXPECT_EQ(c.symbol, y == 15 ? "─" : ".") << "outside the outline stays as it was";
            } else {
                EXPECT_EQ(c.symbol, " ");
                EXPECT_EQ(c.bg, COLOR_BG);
            }
        }
    }
    // Placed once: a second frame keeps it where its own behaviour put it.
    app.cat.x = 5;
    draw_cat(buf, buf.area(), app);
    EXPECT_EQ(app.cat.x, 5);
    // badge_until is not set in this test, so neither frame may record a badge area.
    EXPECT_TRUE(app.hit_areas.empty());
}

// At x 70 the 18-column badge would pass the edge of 80, so it starts at 80 - 19 = 61, on row 9
// just above the cat's top row 10.
TEST(CatDrawTest, TheBadgeSitsAboveTheCatAndIsClickable) {
    TuiApp app = make_app();
    app.cat.placed = true;
    app.cat.state = kCatSeated;
    app.cat.x = 70;
    app.cat.y = 10;
    app.cat.badge_until = CatPet::Clock::now();
    Buffer buf({0, 0, 80, 24});
    draw_cat(buf, buf.area(), app);
    ASSERT_EQ(app.hit_areas.size(), 1u);
    EXPECT_EQ(app.hit_areas[0], (HitArea{.kind = HitKind::DonateBadge, .rect = {61, 9, 18, 1}}));
    // A byte offset of 61 equals column 61 because the cells before it are single-byte blanks.
    EXPECT_TRUE(buf.row_text(9).substr(61).starts_with(" [ ♥ Support ] ")) << buf.row_text(9);

    app.hit_areas.clear();
    app.cat.x = 10;
    app.cat.y = 3;  // no room above: below the sprite
    draw_cat(buf, buf.area(), app);
    // The top row 3 is not below row 3, so the badge goes to 3 + height - 2; the expected 6
    // follows from a seated cat 5 rows high.
    EXPECT_EQ(app.hit_areas.at(0).rect, (Rect{10, 6, 18, 1}));
}

TEST(CatDrawTest, ThePointerReachesTheCatBeforeTheAreasBeneathIt) {
    ScriptedDaemon daemon;
    DaemonLink link = daemon.link(true);
    TuiApp app = make_app();
    const Rect screen{0, 0, 120, 32};
    Buffer buf(screen);
    draw_frame(buf, screen, app, true, true);
    const CatPet& cat = app.cat;
    // An area under the cat, as a tab button would be.
    app.hit_areas.push_back(HitArea{.kind = HitKind::Tab, .tab = kTabHelp, .rect = {cat.x, cat.y, 4, 1}});
    const auto press = [&](MouseKind kind, std::uint16_t col, std::uint16_t row) {
        return dispatch_event(MouseEvent{kind, MouseButton::Left, col, row, 0}, app, link, screen);
    };
    // The Tab area was added last and would win among the hit areas. The cat being held while the
    // tab stays on Info shows that the cat is tested before them.
    EXPECT_TRUE(press(MouseKind::Press, cat.x, cat.y));
    EXPECT_EQ(cat.state, kCatHeld);
    EXPECT_EQ(app.tab, kTabInfo);
    press(MouseKind::Drag, 50, 20);
    press(MouseKind::Release, 50, 20);
    EXPECT_EQ(cat.state, kCatSeated);
    // The released cat lies four columns left of the pointer: 50 - 4 = 46.
    EXPECT_EQ(cat.x, 46);
    // Without the screen's size the cat is left out and the area is hit.
    app.hit_areas.back().rect = {cat.x, cat.y, 4, 1};
    dispatch_event(MouseEvent{MouseKind::Press, MouseButton::Left, cat.x, cat.y, 0}, app, link);
    EXPECT_EQ(app.tab, kTabHelp);
}

}  // namespace
}  // namespace vantrel::tui
