/*
 * Runs a terminal cat as a state machine that tick() steps and on_mouse() interrupts; both do
 * nothing while the cat is away. A tick picks the eyes, counts itself, bounds the position, then
 * moves or changes state, and last settles the feet on the nearest ledge. A jump is only prepared
 * when it is decided, by start_jump() or by a walking cat that reaches the pointer, and the
 * following ticks play it out from jump_origin to jump_target. Random choices share one generator
 * state, so adding or removing a draw shifts the later ones.
 */
#include "cat_pet/cat.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vantrel::tui {
namespace {

using namespace std::chrono_literals;

// Indexed by state, so the order must follow the state values; a state past the end gets 15 by 3
// from cat_full_size().
constexpr std::array<CatSize, 8> kFullSizes = {
    {{14, 5}, {17, 6}, {17, 5}, {18, 8}, {17, 5}, {13, 7}, {17, 5}, {17, 6}}};

// What the behaviour keeps to: two less than the drawing in each direction.
int body_w(std::uint8_t state) { return cat_full_size(state).width - 2; }
int body_h(std::uint8_t state) { return cat_full_size(state).height - 2; }

// Stops at 65535 rather than wrapping to 0, so "at least n ticks" tests stay true once reached.
std::uint16_t sat_inc(std::uint16_t v) { return v == 65535 ? v : static_cast<std::uint16_t>(v + 1); }

// The lowest row a landing may take: `limit` (floor 0), but 3 when below 4.
int landing_floor(int limit) {
    limit = std::max(limit, 0);
    return limit < 4 ? 3 : limit;
}

}  // namespace

CatSize cat_full_size(std::uint8_t state) { return state < kFullSizes.size() ? kFullSizes[state] : CatSize{15, 3}; }

// A 32-bit xorshift step. A zero rng would stay zero for good, so the seed must not be 0.
std::uint32_t CatPet::draw() {
    std::uint32_t r = rng;
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    rng = r;
    return r;
}

// A seated or sleeping cat counts as lively only while its badge is set; the other states do
// whenever the cat is present.
bool CatPet::lively() const {
    if (away) return false;
    switch (state) {
        case kCatSeated:
        case kCatSleeping: return badge_until.has_value();
        default: return true;
    }
}

void CatPet::tick(Clock::time_point now, std::uint16_t width, std::uint16_t height) {
    if (away) return;
    if (badge_until && now >= *badge_until) badge_until.reset();
    // Excitement fades by 2 per call at most, however long the gap since the last fade, and stops
    // at 0.
    if (now - excite_at >= 500ms) {
        excitement = excitement > 2 ? static_cast<std::uint8_t>(excitement - 2) : 0;
        excite_at = now;
    }
    // Read before the increment; a walking cat uses it to move on every other tick.
    const bool step_was_odd = step % 2 == 1;
    ++step;
    eyes_ticks = sat_inc(eyes_ticks);
    if (step % 4 == 0) ++frame;
    ear_twitch = draw() % 25 == 0;

    // The eyes use the count before this tick, the movement below uses n, the count after it.
    // set_state() stores 0, so the first tick spent in a new state sees t = 0 and n = 1.
    const std::uint16_t t = state_ticks;
    const auto set_state = [this](std::uint8_t s) {
        state = s;
        state_ticks = 0;
    };
    switch (state) {
        case kCatSeated:
        case kCatRunning:
            // Eyes 6, 7, 8 and 14 last a single tick, others up to five. The draw of 24 then gives
            // 8 four times, a kMiddle entry ten times, 1 and 2 four times each, and twice a look
            // towards the pointer, or 0 if none was seen.
            if (eyes == 6 || eyes == 7 || eyes == 8 || eyes == 14 || eyes_ticks >= 5) {
                static constexpr std::uint8_t kMiddle[] = {6, 7, 14, 9, 10, 11, 0, 3, 4, 5};
                eyes_ticks = 0;
                const std::uint32_t k = draw() % 24;
                if (k < 4) {
                    eyes = 8;
                } else if (k < 14) {
                    eyes = kMiddle[k - 4];
                } else if (k < 18) {
                    eyes = 1;
                } else if (k < 22) {
                    eyes = 2;
                } else if (!mouse_seen) {
                    eyes = 0;
                } else {
                    eyes = mouse_col + 4 < x + 6 ? 1 : (mouse_col > x + 10 ? 2 : 0);
                }
            }
            break;
        case kCatSleeping:
            if (eyes_ticks >= 2) {
                static constexpr std::uint8_t kDreams[] = {6, 7, 0, 4, 5, 9, 1, 2, 8, 8, 8, 8};
                eyes_ticks = 0;
                eyes = kDreams[draw() % 12];
            }
            break;
        case kCatJumping: eyes = t < 2 ? 10 : 3; break;
        case kCatWalking:
            eyes = t % 4 == 3 ? (facing_right ? 2 : 1) : (facing_right ? 13 : 12);
            break;
        case kCatHeld:
            if (eyes_ticks % 3 == 0) {
                static constexpr std::uint8_t kStartled[] = {14, 3, 8, 0};
                eyes = kStartled[draw() % 4];
            }
            // Returning here also leaves state_ticks unchanged and skips the ledge snapping, which
            // would pull the cat away from the pointer.
            return;  // a held cat neither moves nor settles
        case kCatWashing: eyes = 8; break;
        case kCatStretching: eyes = t >= 4 ? 10 : 8; break;
        default: break;
    }

    state_ticks = sat_inc(state_ticks);
    const std::uint16_t n = state_ticks;
    // Taken before any state change: it is the distance from y to the feet of the current drawing,
    // which clamp_to_area() needs after the state may have changed.
    const int h0 = body_h(state);
    const int w1 = body_w(state) + 1;
    // At width 80 a 12-column body gives w1 = 13 and xmax = 67, so the body ends at column 78. The
    // minimum of 1 keeps the clamps below valid on a very narrow screen.
    const int xmax = std::max(width - w1, 1);
    x = x == 0 ? 1 : clamp_u16(std::min<int>(x, xmax));
    const int ymax = landing_floor(height - (h0 + 2));
    y = y < 3 ? 3 : clamp_u16(std::min<int>(y, ymax));

    const auto move_step = [&] {
        // Reaching either edge turns the cat round for its next move.
        x = clamp_u16(std::clamp(x + dx, 1, xmax));
        if (x == 1 || x == xmax) {
            dx = static_cast<std::int16_t>(-dx);
            facing_right = dx >= 0;
        }
    };
    const auto run_off = [&] {
        if (draw() % 2 == 1) {
            dx = -1;
            facing_right = false;
        } else {
            dx = 1;
            facing_right = true;
        }
        set_state(kCatRunning);
    };

    bool ended = false;
    switch (state) {
        case kCatSeated:
            if (n >= 23) {
                // Out of 12: sleep 5, wash 2, stretch 1, run 3, jump 1.
                const std::uint32_t k = draw() % 12;
                if (k <= 4) {
                    set_state(kCatSleeping);
                } else if (k <= 6) {
                    set_state(kCatWashing);
                } else if (k == 7) {
                    set_state(kCatStretching);
                } else if (k <= 10) {
                    run_off();
                } else {
                    start_jump(clamp_u16(ymax));
                }
            }
            break;
        case kCatRunning:
            // Uses the global step, not n, so the cat moves one tick in three whatever tick the
            // run began on.
            if (step % 3 == 0) move_step();
            if (n >= 13) {
                const std::uint32_t k = draw() % 12;
                if (k <= 4) {
                    set_state(kCatSleeping);
                } else if (k <= 8) {
                    set_state(kCatSeated);
                } else if (k <= 10) {
                    set_state(kCatWashing);
                } else {
                    start_jump(clamp_u16(ymax));
                }
            }
            break;
        case kCatSleeping:
            if (n >= 25) set_state(kCatStretching);
            break;
        case kCatJumping: {
            // From row 12 to row 6, y goes 12, 9, 6, 6 while lift goes 1, 2, 1, 0, so on_mouse()
            // finds the body at rows 11, 7, 5 and 6. The fourth tick ends the jump in a run, and
            // each tick also moves sideways by dx.
            const std::uint16_t landing = jump_pending ? jump_target : y;
            if (n == 1) {
                lift = 1;
            } else if (n == 2) {
                lift = 2;
                y = clamp_u16((landing + jump_origin) / 2);
            } else if (n == 3) {
                lift = 1;
                y = landing;
            } else {
                y = landing;
                jump_pending = false;
                lift = 0;
                set_state(kCatRunning);
            }
            move_step();
            break;
        }
        case kCatWalking:
            if (!mouse_seen) {
                if (n >= 15) set_state(kCatSeated);
                break;
            }
            {
                // Signed distance from the cat's column x + 6 to the pointer; dx becomes its sign,
                // so a walk covers one column per move.
                const int d = mouse_col - (x + 6);
                dx = static_cast<std::int16_t>((d > 0) - (d < 0));
                if (d != 0) facing_right = d > 0;
                if (step_was_odd && std::abs(d) > 4) {
                    x = clamp_u16(std::clamp(x + dx, 1, xmax));
                    if (x == 1 || x == xmax) {
                        // This reversal lasts only until the next walking tick, which derives dx
                        // from the pointer again, unless a jump starts now and carries it along.
                        dx = static_cast<std::int16_t>(-dx);
                        facing_right = d <= 0;
                    }
                }
                // Close enough after three ticks: one time in three the cat sits, otherwise it
                // jumps to the ledge nearest the pointer's row. With the pointer on row 12 and
                // ledges at 10 and 20, the target is row 6, if ymax allows it.
                if (n >= 3 && std::abs(d) < 7) {
                    ended = true;
                    if (draw() % 3 == 0) {
                        set_state(kCatSeated);
                        break;
                    }
                    jump_origin = y;
                    int target = mouse_row;
                    if (!ledges.empty()) {
                        target = *std::min_element(ledges.begin(), ledges.end(), [&](int a, int b) {
                            return std::abs(a - mouse_row) < std::abs(b - mouse_row);
                        });
                    }
                    jump_target = clamp_u16(std::min(std::max(std::max(target - 4, 0), 3), ymax));
                    jump_pending = true;
                    lift = 0;
                    set_state(kCatJumping);
                } else if (n >= 15) {
                    set_state(kCatSeated);
                }
            }
            break;
        case kCatWashing:
            if (n >= 19) set_state(kCatSeated);
            break;
        case kCatStretching:
            if (n >= 9) {
                if (draw() % 2 == 0) {
                    set_state(kCatSeated);
                } else {
                    run_off();
                }
            }
            break;
        default: break;
    }
    // A jumping cat is left out because its rows lie between ledges, and snapping would break the
    // arc.
    if (!ended && state != kCatJumping && state != kCatHeld) {
        clamp_to_area(clamp_u16(h0), Rect{0, 0, width, height});
    }
}

// Must run while state still names the old drawing, since its height turns ledges into rows. It
// moves nothing itself: tick() plays the jump from n = 1.
void CatPet::start_jump(std::uint16_t max_row) {
    jump_origin = y;
    const int h = body_h(state);
    std::vector<std::uint16_t> rows;
    for (const std::uint16_t v : ledges) {
        const int c = std::min(std::max(std::max(v - h, 0), 3), static_cast<int>(max_row));
        // A ledge less than two rows from the current one is no jump. Only neighbouring duplicates
        // are dropped below, such as two high ledges that both clamp to row 3.
        if (std::abs(c - y) < 2) continue;
        if (rows.empty() || rows.back() != c) rows.push_back(clamp_u16(c));
    }
    if (!rows.empty()) {
        jump_target = rows[draw() % rows.size()];
    } else {
        // With no usable ledge the cat jumps four rows towards the other half: with max_row 19 the
        // middle is 11, so row 5 goes to 9 and row 15 to 11.
        const int target = y <= (max_row + 3) / 2 ? y + 4 : y - 4;
        jump_target = clamp_u16(std::min(std::max(target, 3), static_cast<int>(max_row)));
    }
    jump_pending = true;
    state = kCatJumping;
    state_ticks = 0;
}

// `feet` is the distance from y to the feet in the drawing before the state change, while the
// sizes here are those of the new state. Without ledges, a 3-row body at y 10 stands on row 13, so
// a 4-row body moves to y 9. With ledges the feet go to the nearest one.
void CatPet::clamp_to_area(std::uint16_t feet, Rect area) {
    const int w1 = body_w(state) + 1;
    const int h = body_h(state);
    // Walking and stretching drawings sit one row lower than the others.
    const int t = state == kCatWalking || state == kCatStretching ? 1 : 0;
    const int x0 = area.x;
    const int y0 = area.y;
    const int right = std::min(x0 + area.width, 65535);
    const int below = std::min(y0 + area.height, 65535);
    x = clamp_u16(std::min(std::max<int>(x, x0 + 1), std::max(std::max(right - w1, 0), x0 + 1)));
    const int top = y0 + 3;
    // Never above `top`, as std::clamp needs an ordered range even on a tiny screen.
    const int bottom = std::max(std::max(below - (h + 1), 0), top);
    const int m = std::min(y + feet, 65535);
    int stand = m;
    if (!ledges.empty()) {
        stand = *std::min_element(ledges.begin(), ledges.end(),
                                  [&](int a, int b) { return std::abs(m - a) < std::abs(m - b); });
    }
    y = clamp_u16(std::clamp(std::max(stand + t - h, 0), top, bottom));
}

CatMouseOutcome CatPet::on_mouse(const MouseEvent& m, std::uint16_t width, std::uint16_t height,
                                 Clock::time_point now) {
    if (away) return {};
    const int w = body_w(state);
    const int h = body_h(state);
    // The hit area follows what is visible: kept on the screen and raised by lift during a jump.
    const int left = std::min<int>(x, std::max(width - w, 0));
    const int top = std::min(std::max(y - lift, 0), std::max(height - h, 0));
    const Rect body{clamp_u16(left), clamp_u16(top), clamp_u16(w), clamp_u16(h)};
    const bool left_button = m.button == MouseButton::Left;

    if (m.kind == MouseKind::Press && left_button && body.contains(m.column, m.row)) {
        grabbed = true;
        grab_col = m.column;
        grab_row = m.row;
        state = kCatHeld;
        lift = 0;
        jump_pending = false;
        return {true, true};
    }
    if (m.kind == MouseKind::Drag && left_button && state == kCatHeld) {
        const int col = m.column - 4;
        x = clamp_u16(std::min(col <= 0 ? 1 : col, std::max(width - 12, 1)));
        y = clamp_u16(std::min(std::max<int>(m.row, 3), landing_floor(height - 7)));
        return {true, true};
    }
    if (m.kind == MouseKind::Release && left_button && state == kCatHeld) {
        const bool was_grabbed = grabbed;
        grabbed = false;
        state = kCatSeated;
        state_ticks = 0;
        if (!ledges.empty()) {
            const int low = landing_floor(height - 5);
            int best = -1;
            // Picks the ledge nearest the drop row, the first one on a tie. The list is not empty
            // here, so best ends at 3 or more and the -1 is never stored.
            for (const std::uint16_t v : ledges) {
                const int c = std::min(std::max(std::max(v - 3, 0), 3), low);
                if (best < 0 || std::abs(c - y) < std::abs(best - y)) best = c;
            }
            y = clamp_u16(best);
        }
        // A release within one cell of the press, in both directions, counts as a click and shows
        // the badge for seven seconds; a longer drag only moves the cat.
        if (was_grabbed && std::abs(m.column - grab_col) <= 1 && std::abs(m.row - grab_row) <= 1) {
            badge_until = now + 7s;
        }
        return {true, true};
    }
    if (m.kind != MouseKind::Move) return {};

    CatMouseOutcome out;
    const int dist = std::abs(m.column - (left + 5)) + std::abs(m.row - (top + 1));
    // Only jumps of more than three cells near the cat excite it, and the first move ever seen
    // just records the position. Three in a row without fading give 3, 6, 9, which passes the
    // threshold of 8 and sends the cat away from the pointer.
    if (mouse_seen && dist <= 14 && std::abs(m.column - mouse_col) + std::abs(m.row - mouse_row) > 3) {
        excitement = static_cast<std::uint8_t>(std::min(excitement + 3, 255));
    }
    mouse_seen = true;
    mouse_col = m.column;
    mouse_row = m.row;
    if (state != kCatHeld && excitement >= 8) {
        excitement = 0;
        if (m.column < left + 5) {
            dx = 2;
            facing_right = true;
        } else {
            dx = -2;
            facing_right = false;
        }
        start_jump(clamp_u16(landing_floor(height - 5)));
        out.redraw = true;
    } else if (dist >= 6 && dist <= 18 && (state == kCatSeated || state == kCatRunning)) {
        // A failed draw ends the matter for this event: a seated cat glances at the pointer only
        // when it is nearer than 6 or between 19 and 32 cells away.
        if (draw() % 12 == 0) {
            state = kCatWalking;
            state_ticks = 0;
            clamp_to_area(3, Rect{0, 0, width, height});
            out.redraw = true;
        }
    } else if (state == kCatSeated && dist <= 32) {
        if (draw() % 3 != 0) {
            const std::uint8_t want = m.column + 3 < left + 5 ? 1 : (left + 8 < m.column ? 2 : 0);
            if (want != eyes) {
                eyes = want;
                eyes_ticks = 0;
                out.redraw = true;
            }
        }
    }
    return out;
}

std::uint32_t cat_seed(std::uint64_t pid, std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    const std::uint64_t t =
        since.count() < 0 ? 0x5A17C0DEu
                          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    const auto mixed = static_cast<std::uint32_t>(pid * 0x9E3779B9u);
    // Folds both halves of the time into the mixed pid. The final 1 bit keeps the seed from being
    // 0, on which draw() would be stuck.
    return (mixed ^ static_cast<std::uint32_t>(t) ^ static_cast<std::uint32_t>(t >> 32)) | 1u;
}

}  // namespace vantrel::tui
