#include "cat_pet/cat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vantrel::tui {
namespace {

using namespace std::chrono_literals;
using Clock = CatPet::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

MouseEvent mouse_at(MouseKind kind, std::uint16_t col, std::uint16_t row) {
    return {kind, kind == MouseKind::Move ? MouseButton::None : MouseButton::Left, col, row, 0};
}

CatPet seated_at(std::uint16_t x, std::uint16_t y) {
    CatPet cat;
    cat.state = kCatSeated;
    cat.x = x;
    cat.y = y;
    return cat;
}

// Ticks `n` times, 250 ms apart, from `from`; returns the time after.
Clock::time_point run(CatPet& cat, int n, std::uint16_t w = 120, std::uint16_t h = 32, Clock::time_point from = t0) {
    for (int i = 0; i < n; ++i) {
        cat.tick(from, w, h);
        from += 250ms;
    }
    return from;
}

struct Trace {
    std::vector<std::uint8_t> states, eyes;
    std::vector<std::uint16_t> xs, ys;
    bool operator==(const Trace&) const = default;
};

Trace trace(std::uint32_t seed, int ticks) {
    CatPet cat;
    cat.rng = seed;
    cat.ledges = {5, 14, 22};
    Trace t;
    auto now = t0;
    for (int i = 0; i < ticks; ++i) {
        cat.tick(now, 100, 30);
        now += 250ms;
        t.states.push_back(cat.state);
        t.eyes.push_back(cat.eyes);
        t.xs.push_back(cat.x);
        t.ys.push_back(cat.y);
    }
    return t;
}

TEST(CatTest, AFixedSeedReplaysTheSameLife) {
    const Trace a = trace(12345, 600);
    EXPECT_EQ(a, trace(12345, 600));
    EXPECT_NE(a, trace(777, 600));
    // Over 150 s it does more than sleep: it leaves the first state and moves.
    EXPECT_GT(std::set<std::uint8_t>(a.states.begin(), a.states.end()).size(), 3u);
    EXPECT_GT(std::set<std::uint16_t>(a.xs.begin(), a.xs.end()).size(), 3u);
}

TEST(CatTest, SleepsTwentyFiveTicksThenStretches) {
    CatPet cat;  // asleep
    run(cat, 24);
    EXPECT_EQ(cat.state, kCatSleeping);
    run(cat, 1);
    EXPECT_EQ(cat.state, kCatStretching);
    EXPECT_EQ(cat.state_ticks, 0u);
}

TEST(CatTest, AJumpRisesLandsOnItsTargetAndRunsOn) {
    CatPet cat = seated_at(40, 10);
    cat.start_jump(26);  // no ledges: 4 rows down from the upper half
    EXPECT_EQ(cat.jump_target, 14);
    EXPECT_EQ(cat.jump_origin, 10);
    std::vector<std::uint16_t> lifts, ys;
    for (int i = 0; i < 4; ++i) {
        cat.tick(t0 + i * 250ms, 120, 32);
        lifts.push_back(cat.lift);
        ys.push_back(cat.y);
    }
    EXPECT_EQ(lifts, (std::vector<std::uint16_t>{1, 2, 1, 0}));
    // Halfway, on the target, then running with its feet where the taller
    // jumping drawing had them.
    EXPECT_EQ(ys, (std::vector<std::uint16_t>{10, 12, 14, 16}));
    EXPECT_EQ(cat.state, kCatRunning);
    EXPECT_FALSE(cat.jump_pending);
}

TEST(CatTest, JumpTargets) {
    struct Case {
        const char* name;
        std::uint16_t y;
        std::uint16_t max_row;
        std::vector<std::uint16_t> ledges;
        std::vector<std::uint16_t> possible;  // where the jump may land
    };
    const Case cases[] = {
        {"no ledges, upper half: down", 10, 26, {}, {14}},
        {"no ledges, lower half: up", 20, 26, {}, {16}},
        {"no ledges, never above row 3", 5, 3, {}, {3}},
        {"no ledges, never below max_row", 12, 14, {}, {8}},
        {"ledges at least two rows away", 10, 40, {5, 12, 13, 30}, {3, 27}},
        {"ledges clamped to one row", 10, 20, {25, 30, 40}, {20}},
    };
    for (const auto& c : cases) {
        CatPet cat;
        cat.state = kCatSeated;  // feet three rows below y
        cat.y = c.y;
        cat.ledges = c.ledges;
        cat.start_jump(c.max_row);
        EXPECT_TRUE(cat.jump_pending) << c.name;
        EXPECT_EQ(cat.state, kCatJumping) << c.name;
        EXPECT_NE(std::find(c.possible.begin(), c.possible.end(), cat.jump_target), c.possible.end())
            << c.name << ": " << cat.jump_target;
    }
}

TEST(CatTest, StaysOnScreenAndOnALedge) {
    CatPet cat = seated_at(200, 2);
    cat.ledges = {10, 20};
    cat.clamp_to_area(3, {0, 0, 60, 30});
    EXPECT_EQ(cat.x, 60 - 13);
    EXPECT_EQ(cat.y, 7);  // feet (y + 3) on the nearer ledge, row 10
    cat.y = 16;           // feet at 19: ledge 20
    cat.clamp_to_area(3, {0, 0, 60, 30});
    EXPECT_EQ(cat.y, 17);

    // A screen narrower than the sprite keeps it at column 1.
    CatPet narrow = seated_at(9, 12);
    run(narrow, 40, 12, 10);
    EXPECT_EQ(narrow.x, 1);

    // Without ledges the height stays, within the screen.
    CatPet free = seated_at(14, 12);
    free.tick(t0, 120, 32);
    EXPECT_EQ(free.y, 12);
}

TEST(CatTest, PickedUpCarriedAndDroppedOntoTheNearestLedge) {
    CatPet cat = seated_at(30, 10);
    cat.ledges = {8, 20};
    EXPECT_FALSE(cat.on_mouse(mouse_at(MouseKind::Press, 29, 10), 120, 32, t0).consumed);  // beside it
    const auto grab = cat.on_mouse(mouse_at(MouseKind::Press, 33, 11), 120, 32, t0);
    EXPECT_TRUE(grab.consumed && grab.redraw);
    EXPECT_EQ(cat.state, kCatHeld);

    EXPECT_TRUE(cat.on_mouse(mouse_at(MouseKind::Drag, 70, 18), 120, 32, t0).consumed);
    EXPECT_EQ(cat.x, 66);
    EXPECT_EQ(cat.y, 18);
    // Held, it neither walks, jumps nor snaps to a ledge.
    run(cat, 30);
    EXPECT_EQ(cat.state, kCatHeld);
    EXPECT_EQ(cat.x, 66);
    EXPECT_EQ(cat.y, 18);

    EXPECT_TRUE(cat.on_mouse(mouse_at(MouseKind::Release, 70, 18), 120, 32, t0).consumed);
    EXPECT_EQ(cat.state, kCatSeated);
    EXPECT_EQ(cat.y, 17);  // ledge 20, three rows above it
    EXPECT_FALSE(cat.badge_until);  // carried, not clicked
    EXPECT_FALSE(cat.grabbed);

    // Dragged to the far corners it stays inside.
    cat.on_mouse(mouse_at(MouseKind::Press, 70, 17), 120, 32, t0);
    cat.on_mouse(mouse_at(MouseKind::Drag, 2, 0), 120, 32, t0);
    EXPECT_EQ(cat.x, 1);
    EXPECT_EQ(cat.y, 3);
    cat.on_mouse(mouse_at(MouseKind::Drag, 119, 31), 120, 32, t0);
    EXPECT_EQ(cat.x, 108);
    EXPECT_EQ(cat.y, 25);
}

TEST(CatTest, AClickShowsTheBadgeForSevenSeconds) {
    CatPet cat = seated_at(30, 10);
    cat.on_mouse(mouse_at(MouseKind::Press, 33, 11), 120, 32, t0);
    cat.on_mouse(mouse_at(MouseKind::Release, 34, 12), 120, 32, t0);  // one cell off: still a click
    ASSERT_TRUE(cat.badge_until);
    EXPECT_EQ(*cat.badge_until, t0 + 7s);
    EXPECT_TRUE(cat.lively());
    cat.tick(t0 + 6900ms, 120, 32);
    EXPECT_TRUE(cat.badge_until);
    cat.tick(t0 + 7s, 120, 32);
    EXPECT_FALSE(cat.badge_until);

    cat.on_mouse(mouse_at(MouseKind::Press, 33, 11), 120, 32, t0);
    cat.on_mouse(mouse_at(MouseKind::Release, 35, 11), 120, 32, t0);  // two columns: a drag
    EXPECT_FALSE(cat.badge_until);
}

TEST(CatTest, ARestlessPointerMakesItFlee) {
    CatPet cat = seated_at(30, 10);
    const std::uint16_t cols[] = {40, 36, 40, 36};
    for (const auto col : cols) {
        const auto out = cat.on_mouse(mouse_at(MouseKind::Move, col, 11), 120, 32, t0);
        EXPECT_FALSE(out.consumed);
    }
    EXPECT_EQ(cat.state, kCatJumping);  // three moves of 4 cells near it
    EXPECT_EQ(cat.dx, -2);               // away from a pointer right of its middle
    EXPECT_FALSE(cat.facing_right);
    EXPECT_EQ(cat.excitement, 0);
    EXPECT_EQ(cat.mouse_col, 36);

    // Restlessness fades: 2 every half second.
    CatPet calm;
    calm.excitement = 7;
    calm.excite_at = t0;
    calm.tick(t0 + 400ms, 120, 32);
    EXPECT_EQ(calm.excitement, 7);
    calm.tick(t0 + 500ms, 120, 32);
    EXPECT_EQ(calm.excitement, 5);
}

TEST(CatTest, WalksToThePointerAndJumpsToItsLedge) {
    CatPet cat;
    cat.state = kCatWalking;
    cat.mouse_seen = true;
    cat.mouse_col = 60;
    cat.mouse_row = 21;
    cat.x = 46;
    cat.y = 10;
    cat.ledges = {14, 25};
    auto now = t0;
    int ticks = 0;
    while (cat.state == kCatWalking && ticks < 200) {
        cat.tick(now, 120, 32);
        now += 250ms;
        ++ticks;
    }
    ASSERT_NE(cat.state, kCatWalking);
    EXPECT_TRUE(cat.facing_right);
    EXPECT_GE(cat.x + 6, 60 - 6);  // it got within reach first
    if (cat.state == kCatJumping) {
        EXPECT_EQ(cat.jump_target, 21);  // ledge 25, four rows up
    }
}

TEST(CatTest, SeedComesFromThePidAndTheClock) {
    using std::chrono::system_clock;
    const auto t = system_clock::time_point{} + std::chrono::nanoseconds(0x1'0000'0002LL);
    EXPECT_EQ(cat_seed(1, t), (0x9E3779B9u ^ 2u ^ 1u) | 1u);
    EXPECT_EQ(cat_seed(0, system_clock::time_point{} - 1s), 0x5A17C0DFu);
    EXPECT_EQ(cat_seed(2, t) % 2, 1u);
}

}  // namespace
}  // namespace vantrel::tui
