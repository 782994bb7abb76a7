/*
 * Tests the cat's text drawings first, then how draw_cat puts them into a Buffer. The sprite tests
 * set CatPet's fields by hand and compare the lines that cat_sprite returns. The drawing tests
 * start from a buffer with known contents, let draw_cat find ledges and place the cat, and read
 * back single cells and hit areas. The last test draws a whole frame before sending pointer
 * events, because the cat has to be placed before a press can land on it.
 */
#include "cat_pet/cat_draw.hpp"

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

// Sizes are in bytes, which equal screen columns here because the sprites are plain ASCII.
std::vector<std::size_t> lengths(const std::vector<std::string>& lines) {
    std::vector<std::size_t> out;
    for (const auto& l : lines) out.push_back(l.size());
    return out;
}

TEST(CatSpriteTest, EveryStateHasItsShapeInEveryPose) {
    struct Case {
        std::uint8_t state;
        std::vector<std::size_t> lens;
    };
    const Case cases[] = {
        {kCatSeated, {12, 12, 11}},       {kCatRunning, {14, 14, 14, 15}}, {kCatSleeping, {13, 13, 13}},
        {kCatWalking, {13, 13, 15}},      {kCatHeld, {11, 11, 11, 10, 11}}, {kCatWashing, {11, 12, 12}},
        {kCatStretching, {15, 15, 15, 15}},
    };
    for (const auto& c : cases) {
        // Forty poses take step through 0 to 39 and frame through 0 to 19. That meets every
        // pairing of the seated cat's four tails with its five-frame paw cycle, and each of the 15
        // faces at least twice.
        for (int pose = 0; pose < 40; ++pose) {
            CatPet cat;
            cat.state = c.state;
            cat.step = static_cast<std::uint8_t>(pose);
            cat.frame = static_cast<std::uint8_t>(pose / 2);
            cat.state_ticks = static_cast<std::uint16_t>(pose % 5);
            cat.facing_right = pose % 3 != 0;
            cat.eyes = static_cast<std::uint8_t>(pose % 15);
            cat.ear_twitch = pose % 7 == 0;
            const auto lines = cat_sprite(cat);
            EXPECT_EQ(lengths(lines), c.lens) << int(c.state) << " pose " << pose;
            // A brace left in the output would mean that a template names a placeholder its state
            // never fills.
            for (const auto& l : lines) EXPECT_EQ(l.find('{'), std::string::npos) << l;
        }
    }
    for (const bool rising : {true, false}) {
        for (std::uint16_t t = 0; t < 5; ++t) {
            CatPet cat;
            cat.state = kCatJumping;
            cat.state_ticks = t;
            // Without a pending jump cat_sprite picks the falling drawings whatever the target is.
            // Rows grow downwards, so target 6 from origin 10 rises and target 14 falls.
            cat.jump_pending = true;
            cat.jump_origin = 10;
            cat.jump_target = rising ? 6 : 14;
            cat.facing_right = t % 2 == 0;
            const auto lines = cat_sprite(cat);
            const std::size_t width = rising ? 15 : 16;
            ASSERT_EQ(lines.size(), rising ? 5u : 6u) << rising << t;
            for (const auto& l : lines) {
                EXPECT_LE(l.size(), width) << l;
                if (l.find_first_not_of(' ') == std::string::npos) {
                    EXPECT_EQ(l.size(), width);
                }
            }
        }
    }
}

TEST(CatSpriteTest, FacesEyesEarsAndDreams) {
    CatPet cat;  // asleep, eyes shut
    // Odd steps draw the capital Z and even ones the small z.
    cat.step = 3;
    EXPECT_EQ(cat_sprite(cat), (std::vector<std::string>{"     Z       ", " /\\_/\\       ", "( -.- )___~~~"}));
    cat.eyes = 9;  // eyes not shut: no Z
    EXPECT_EQ(cat_sprite(cat)[0], std::string(13, ' '));

    cat.state = kCatSeated;
    cat.eyes = 3;
    cat.ear_twitch = true;
    cat.frame = 5;  // the tail curls, the paws cross
    EXPECT_EQ(cat_sprite(cat), (std::vector<std::string>{"    ~\\_/\\   ", "   ( O.O )  ", "~'(_\\_)    "}));
    // An even step moves the twitch from the left ear to the right one.
    cat.step = 4;
    EXPECT_EQ(cat_sprite(cat)[0], "    /\\_/~   ");
    cat.state = kCatHeld;  // a held cat's ears stay still
    EXPECT_EQ(cat_sprite(cat)[0], "   /\\_/\\   ");

    cat.state = kCatRunning;
    cat.facing_right = false;
    cat.step = 1;
    cat.frame = 0;
    cat.eyes = 1;
    cat.ear_twitch = false;
    EXPECT_EQ(cat_sprite(cat), (std::vector<std::string>{" /\\_/\\        ", "(o.o  )     _~", "  (__   ___)  ",
                                                         "    | \\   / |  "}));
}

// Row 5 has exactly ten border cells and counts, while row 8 has nine and doesn't. Row 11
// alternates five double and five single lines over columns 0 to 9, so both glyphs must add up to
// one total of ten.
TEST(CatDrawTest, LedgesAreRowsOfTenBorderCellsBelowTheStatusBox) {
    Buffer buf({0, 0, 40, 20});
    const Style s{};
    for (std::uint16_t x = 0; x < 40; ++x) buf.set_symbol(x, 2, "─", s);  // the tab bar's base: never looked at
    for (std::uint16_t x = 0; x < 10; ++x) buf.set_symbol(x, 5, "─", s);
    for (std::uint16_t x = 0; x < 9; ++x) buf.set_symbol(x, 8, "─", s);
    for (std::uint16_t x = 0; x < 5; ++x) buf.set_symbol(x * 2, 11, "═", s);
    for (std::uint16_t x = 0; x < 5; ++x) buf.set_symbol(x * 2 + 1, 11, "─", s);
    for (std::uint16_t x = 0; x < 40; ++x) buf.set_symbol(x, 18, "─", s);  // the last two rows: too low
    EXPECT_EQ(find_ledges(buf, buf.area()), (std::vector<std::uint16_t>{5, 11}));
}

TEST(CatDrawTest, PlacedOnceOnALedgeAndDrawnWithTransparentBlanks) {
    TuiApp app = make_app();
    // A fixed generator state makes the placement the same on each run.
    app.cat.rng = 99;
    Buffer buf({0, 0, 80, 24});
    // Dots make an untouched cell different from one the cat has blanked, which a buffer of spaces
    // couldn't show.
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
    // Without a badge the cat adds no hit area, even after two drawings.
    EXPECT_TRUE(app.hit_areas.empty());
}

TEST(CatDrawTest, TheBadgeSitsAboveTheCatAndIsClickable) {
    TuiApp app = make_app();
    // Marking the cat as placed stops draw_cat from choosing a position, so the coordinates below
    // hold.
    app.cat.placed = true;
    app.cat.state = kCatSeated;
    app.cat.x = 70;
    app.cat.y = 10;
    // This deadline is already reached when the cat is drawn, yet the badge is expected: drawing
    // goes by the value being set, and tick() is what clears it.
    app.cat.badge_until = CatPet::Clock::now();
    Buffer buf({0, 0, 80, 24});
    draw_cat(buf, buf.area(), app);
    ASSERT_EQ(app.hit_areas.size(), 1u);
    // Starting at the cat's column 70, 18 cells would run past the 80 columns. The badge moves
    // left to 61, ends at column 78 and leaves one column free; row 9 is just above the cat.
    EXPECT_EQ(app.hit_areas[0], (HitArea{.kind = HitKind::DonateBadge, .rect = {61, 9, 18, 1}}));
    EXPECT_TRUE(buf.row_text(9).substr(61).starts_with(" [ ♥ Support ] ")) << buf.row_text(9);

    // draw_cat appends to the hit areas, so the first badge has to go before the second is
    // checked.
    app.hit_areas.clear();
    app.cat.x = 10;
    app.cat.y = 3;  // no room above: below the sprite
    draw_cat(buf, buf.area(), app);
    // Here the badge fits at the cat's own column, and row 6 is the first below a three-line
    // sprite at row 3.
    EXPECT_EQ(app.hit_areas.at(0).rect, (Rect{10, 6, 18, 1}));
}

TEST(CatDrawTest, ThePointerReachesTheCatBeforeTheAreasBeneathIt) {
    ScriptedDaemon daemon;
    DaemonLink link = daemon.link(true);
    TuiApp app = make_app();
    const Rect screen{0, 0, 120, 32};
    Buffer buf(screen);
    draw_frame(buf, screen, app, true, true);
    // A reference, so the checks below see what dispatch_event does to the cat.
    const CatPet& cat = app.cat;
    // An area under the cat, as a tab button would be.
    app.hit_areas.push_back(HitArea{.kind = HitKind::Tab, .tab = kTabHelp, .rect = {cat.x, cat.y, 4, 1}});
    const auto press = [&](MouseKind kind, std::uint16_t col, std::uint16_t row) {
        return dispatch_event(MouseEvent{kind, MouseButton::Left, col, row, 0}, app, link, screen);
    };
    EXPECT_TRUE(press(MouseKind::Press, cat.x, cat.y));
    EXPECT_EQ(cat.state, kCatHeld);
    // The tab hasn't changed: the cat consumed the press before the tab area on the same cell was
    // tried.
    EXPECT_EQ(app.tab, kTabInfo);
    press(MouseKind::Drag, 50, 20);
    press(MouseKind::Release, 50, 20);
    EXPECT_EQ(cat.state, kCatSeated);
    // A carried cat sits four columns left of the pointer, so 50 gives 46. Its row isn't checked,
    // since the release may settle it on a ledge.
    EXPECT_EQ(cat.x, 46);
    // Without the screen's size the cat is left out and the area is hit.
    app.hit_areas.back().rect = {cat.x, cat.y, 4, 1};
    dispatch_event(MouseEvent{MouseKind::Press, MouseButton::Left, cat.x, cat.y, 0}, app, link);
    EXPECT_EQ(app.tab, kTabHelp);
}

}  // namespace
}  // namespace vantrel::tui
