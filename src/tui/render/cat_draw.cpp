/*
 * Draws the cat from app.cat over a frame whose other content is already in the buffer. draw_cat
 * refreshes the cached ledges, gives an unplaced cat its first position, paints the sprite and
 * then adds the badge with its hit area. The ledge scan must come before the placement, which
 * picks from its result, and before the sprite is painted, because it reads the buffer's symbols.
 */
#include "tui/render/cat_draw.hpp"

#include <algorithm>

#include "cat_pet/cat_sprites.hpp"
#include "tui/render/palette.hpp"

namespace vantrel::tui {
namespace {

Rgb cat_colour(std::uint8_t state) {
    if (state == kCatSleeping) return {156, 102, 58};
    if (state == kCatJumping || state == kCatWalking) return {224, 150, 84};
    return {204, 132, 72};
}

void place(CatPet& cat, Rect screen) {
    cat.placed = true;
    const CatSize size = cat_full_size(cat.state);
    // The max and the + 1 keep the modulus at 1 or more on a narrow screen. With width 80 and a
    // cat 10 wide the offset is 0 to 68, so x runs from 2 to 70.
    cat.x = clamp_u16(screen.x + 2 + static_cast<int>(cat.draw() % (std::max(screen.width - size.width - 2, 0) + 1)));
    const int top = screen.y + 3;
    // bottom never falls below top, which keeps the clamp's bounds in order and the modulus
    // further down at 1 or more.
    const int bottom = std::max(screen.y + screen.height - size.height, top);
    const std::uint32_t r2 = cat.draw();
    if (!cat.ledges.empty()) {
        cat.y = clamp_u16(std::clamp(cat.ledges[r2 % cat.ledges.size()] - 3, top, bottom));
    } else {
        cat.y = clamp_u16(top + static_cast<int>(r2 % static_cast<std::uint32_t>(bottom - top + 1)));
    }
    cat.facing_right = cat.draw() % 2 == 0;
    cat.dx = cat.facing_right ? 1 : -1;
    // Of the five values, 0 to 2 give a sleeping cat, 3 a seated one and 4 a running one.
    const std::uint32_t r4 = cat.draw() % 5;
    cat.state = r4 <= 2 ? kCatSleeping : (r4 == 3 ? kCatSeated : kCatRunning);
}

}  // namespace

std::vector<std::uint16_t> find_ledges(const Buffer& buf, Rect screen) {
    std::vector<std::uint16_t> rows;
    // On a 20-row screen starting at 0 this scans rows 5 to 17.
    for (int row = screen.y + 5; row < screen.y + screen.height - 2; ++row) {
        int count = 0;
        for (int col = screen.x; col < screen.right(); ++col) {
            const std::string& s = buf.at(clamp_u16(col), clamp_u16(row)).symbol;
            if (s == "─" || s == "═") ++count;
        }
        if (count >= 10) rows.push_back(clamp_u16(row));
    }
    return rows;
}

void draw_cat(Buffer& buf, Rect screen, TuiApp& app) {
    CatPet& cat = app.cat;
    if (cat.away) return;
    if (cat.ledges_tab != app.tab || cat.ledges_width != screen.width || cat.ledges_height != screen.height) {
        cat.ledges = find_ledges(buf, screen);
        cat.ledges_tab = app.tab;
        cat.ledges_width = screen.width;
        cat.ledges_height = screen.height;
    }
    // On a smaller screen placed stays false, so the placement is tried again on later frames.
    if (!cat.placed && screen.width >= 16 && screen.height >= 8) place(cat, screen);

    const CatSize size = cat_full_size(cat.state);
    const int right = screen.right();
    const int bottom = screen.bottom();
    // The inner max keeps the upper bound from dropping below screen.x, since std::clamp is
    // undefined when its bounds are reversed.
    const int col = std::clamp<int>(cat.x, screen.x, std::max(right - (size.width - 2), static_cast<int>(screen.x)));
    const int top = std::clamp(std::max(cat.y - cat.lift, 0), static_cast<int>(screen.y),
                               std::max(bottom - (size.height - 2), static_cast<int>(screen.y)));
    const Style body = fg_only(cat_colour(cat.state));
    const Style blank = fg_on_bg(COLOR_TEXT);
    const auto lines = cat_sprite(cat);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int row = top + static_cast<int>(i);
        if (row >= bottom) break;
        const std::string& line = lines[i];  // the drawings are ASCII: one byte a column
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        const auto last = line.find_last_not_of(' ');
        // The blanked span reaches one cell past the outline on both sides but stays inside the
        // line. A 7-character line with ink from 2 to 5 is blanked from 1 to 6.
        const int from = std::max(static_cast<int>(first) - 1, 0);
        const int to = std::min(static_cast<int>(last) + 1, static_cast<int>(line.size()) - 1);
        for (int j = from; j <= to && col + j < right; ++j)
            buf.set_symbol(clamp_u16(col + j), clamp_u16(row), " ", blank);
        for (int j = 0; j < static_cast<int>(line.size()) && col + j < right; ++j) {
            if (line[j] != ' ') buf.set_symbol(clamp_u16(col + j), clamp_u16(row), std::string_view(&line[j], 1), body);
        }
    }

    if (!cat.badge_until) return;
    // The badge is 18 columns wide and moves left when it would reach the right edge: at col 70 of
    // 80, 88 >= 80 gives 61.
    const int bx = col + 18 >= right ? std::max(right - 19, 0) : col;
    // It sits on the row above the cat, or below it when the cat's top is within the first four
    // rows.
    const int by = top > screen.y + 3 ? top - 1 : std::min(bottom - 1, top + size.height - 2);
    buf.set_string(clamp_u16(bx), clamp_u16(by), app.lang.donate_badge, fg_on_bg(COLOR_BRIGHT, COLOR_SELECT_BG));
    app.hit_areas.push_back(HitArea{.kind = HitKind::DonateBadge, .rect = {clamp_u16(bx), clamp_u16(by), 18, 1}});
}

}  // namespace vantrel::tui
