/*
 * Builds the escape sequences that turn the screen showing one buffer into the next. It walks the
 * cells row by row, skips unchanged ones, and tracks the cursor and colours already sent so that
 * moves and colour changes go out only when needed. Equal buffers give an empty string.
 */
#include "term/renderer.hpp"

#include <fmt/format.h>
#include <optional>

namespace vantrel::term {
namespace {

void colour(std::string& out, int base, const std::optional<Rgb>& c) {
    if (c) {
        out += fmt::format("\x1b[{};2;{};{};{}m", base, c->r, c->g, c->b);
    } else {
        // One above the base selects the default colour: 39 for text, 49 for background.
        out += fmt::format("\x1b[{}m", base + 1);
    }
}

// A control byte would act on the terminal and upset the tracked cursor, so the whole symbol
// becomes U+FFFD.
void symbol(std::string& out, const std::string& s) {
    for (unsigned char ch : s) {
        if (ch < 0x20 || ch == 0x7F) {
            out += "\xEF\xBF\xBD";
            return;
        }
    }
    out += s;
}

}  // namespace

std::string render_diff(const Buffer& previous, const Buffer& next) {
    std::string out;
    const Rect area = next.area();
    const bool whole = !(previous.area() == area);
    if (whole) out += "\x1b[0m\x1b[2J";
    static const Buffer blank;
    const Buffer& prev = whole ? blank : previous;

    std::optional<std::optional<Rgb>> fg;  // outer empty: unknown
    std::optional<std::optional<Rgb>> bg;
    int cur_x = -1;
    int cur_y = -1;
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        for (std::uint16_t x = area.x; x < area.right(); ++x) {
            const Cell& c = next.at(x, y);
            if (c.symbol.empty()) continue;  // the right half of a wide grapheme
            // The right half is skipped above, so a change there must repaint the grapheme from
            // its left cell.
            const bool wide_changed = x + 1 < area.right() && next.at(x + 1, y).symbol.empty() &&
                                      !(prev.at(x + 1, y) == next.at(x + 1, y));
            if (!whole && c == prev.at(x, y) && !wide_changed) continue;
            if (cur_x != x || cur_y != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
            if (!fg || *fg != c.fg) {
                colour(out, 38, c.fg);
                fg = c.fg;
            }
            if (!bg || *bg != c.bg) {
                colour(out, 48, c.bg);
                bg = c.bg;
            }
            symbol(out, c.symbol);
            const bool wide = x + 1 < area.right() && next.at(x + 1, y).symbol.empty();
            // A wide grapheme moves the cursor two columns.
            cur_x = x + (wide ? 2 : 1);
            cur_y = y;
        }
    }
    if (!out.empty()) out += "\x1b[0m";
    return out;
}

}  // namespace vantrel::term
