#pragma once
// The cat that lives on the interface's screen: what it does between frames.
// It sits, runs, sleeps, washes, stretches, jumps between the horizontal
// edges of the panels (its `ledges`, read back from the drawn frame by
// tui/render/cat_draw.hpp), walks after the pointer, flees a restless
// pointer, and can be picked up and carried; a click on it shows the support
// badge for 7 s.
//
// Everything here is a few integer steps on 16-bit fields driven by the
// caller's clock readings and the cat's own xorshift32 state, so a fixed seed
// and fixed instants replay the same life:
//
//   CatPet cat;                       // sleeping at (14, 12), seed kCatDefaultSeed
//   cat.tick(now, 120, 32);           // one animation step on a 120x32 screen
//   cat.on_mouse(press_on_cat, 120, 32, now);   // {consumed, redraw}: held now
//
// States: 0 seated, 1 running, 2 sleeping, 3 jumping, 4 walking (after the
// pointer), 5 held, 6 washing, 7 stretching.
//
// Thread safety: a plain value, main thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "term/geometry.hpp"
#include "term/input.hpp"
#include "term/term_names.hpp"

namespace vantrel::tui {

inline constexpr std::uint32_t kCatDefaultSeed = 0x5A17C0DF;

enum CatState : std::uint8_t {
    kCatSeated = 0, kCatRunning = 1, kCatSleeping = 2, kCatJumping = 3,
    kCatWalking = 4, kCatHeld = 5, kCatWashing = 6, kCatStretching = 7
};

// The sprite's full size by state (what placement and clamping on screen use);
// the behaviour keeps to two less in each direction.
struct CatSize {
    std::uint16_t width;
    std::uint16_t height;
};
CatSize cat_full_size(std::uint8_t state);

struct CatMouseOutcome {
    bool consumed = false;  // the event goes no further
    bool redraw = false;
};

struct CatPet {
    using Clock = std::chrono::steady_clock;

    std::vector<std::uint16_t> ledges;  // rows the cat can stand on, ascending
    Clock::time_point excite_at{};
    std::optional<Clock::time_point> badge_until;
    bool jump_pending = false;
    std::uint16_t jump_target = 0;
    std::uint32_t rng = kCatDefaultSeed;
    bool grabbed = false;
    std::uint16_t grab_col = 0;
    std::uint16_t grab_row = 0;
    bool mouse_seen = false;
    std::uint16_t mouse_col = 0;
    std::uint16_t mouse_row = 0;
    std::uint16_t x = 14;
    std::uint16_t y = 12;
    std::int16_t dx = 1;
    std::uint16_t state_ticks = 0;  // saturating
    std::uint16_t lift = 0;         // rows drawn above `y` during a jump
    std::uint16_t jump_origin = 12;
    std::uint16_t eyes_ticks = 0;   // saturating
    bool facing_right = true;
    bool ear_twitch = false;
    std::uint8_t state = kCatSleeping;
    std::uint8_t eyes = 8;
    std::uint8_t step = 0;   // ticks since start, wrapping
    std::uint8_t frame = 0;  // every fourth tick, wrapping
    bool placed = false;     // set by the first drawing, never cleared
    bool away = false;       // not on the screen at all (scripted runs that read the screen)
    std::uint8_t excitement = 0;

    // What `ledges` was computed for; the first frame always computes it.
    std::optional<std::uint8_t> ledges_tab;
    std::uint16_t ledges_width = 0;
    std::uint16_t ledges_height = 0;

    // One xorshift32 step: the new state is also the drawn value.
    std::uint32_t draw();

    // One animation step on a screen of `width` x `height` (at least 16 x 8).
    void tick(Clock::time_point now, std::uint16_t width, std::uint16_t height);
    // A pointer event on a screen of `width` x `height` (0 x 0: unknown).
    CatMouseOutcome on_mouse(const MouseEvent& m, std::uint16_t width, std::uint16_t height, Clock::time_point now);

    // Begins a jump to a ledge (or 4 rows up or down without one), landing no
    // higher than row 3 and no lower than `max_row`.
    void start_jump(std::uint16_t max_row);
    // Keeps the sprite inside `area` and standing on the ledge nearest to its
    // feet (`y` + `feet`).
    void clamp_to_area(std::uint16_t feet, Rect area);

    // The animation runs at 250 ms while the cat moves or its badge shows.
    bool lively() const;
};

// The seed for a run: from the process id and the time since the UNIX epoch
// (0x5A17C0DE before it); always odd.
std::uint32_t cat_seed(std::uint64_t pid, std::chrono::system_clock::time_point now);

}  // namespace vantrel::tui
