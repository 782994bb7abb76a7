/*
 * Paints text and colours into a row-major grid of cells addressed by screen coordinates. set_line
 * colours the row and passes each span to set_string, which splits the text into graphemes and
 * hands them to `put` one at a time. Symbols change only in `put`, which is why the rule that a
 * wide grapheme is never left as half can be kept there alone.
 */
#include "term/cell_buffer.hpp"

#include <algorithm>

#include "term/text.hpp"

namespace vantrel::term {
namespace {

void apply(Cell& c, const Style& s) {
    if (s.fg) c.fg = s.fg;
    if (s.bg) c.bg = s.bg;
}

}  // namespace

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const auto& s : spans) w += display_width(s.text);
    return w;
}

Buffer::Buffer(Rect area) : area_(area), cells_(std::size_t{area.width} * area.height) {}

Cell* Buffer::cell(std::uint16_t x, std::uint16_t y) {
    if (!area_.contains(x, y)) return nullptr;
    // Coordinates are absolute, so the area's origin is taken off first: in an area at (10, 5)
    // that is 80 wide, (12, 6) is cell 1 * 80 + 2 = 82.
    return &cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + (x - area_.x)];
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
    // Static, so the reference stays valid after the call returns.
    static const Cell outside;
    if (!area_.contains(x, y)) return outside;
    return cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + (x - area_.x)];
}

// Continuation cells have an empty symbol and add nothing, so a wide grapheme appears once
// although it covers two columns.
std::string Buffer::row_text(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol;
    return out;
}

void Buffer::set_style(Rect r, Style s) {
    // Clipping first is what allows the loop to dereference `cell` without a null check.
    r = r.intersect(area_);
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        for (std::uint16_t x = r.x; x < r.right(); ++x) apply(*cell(x, y), s);
    }
}

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string symbol, unsigned width, Style s) {
    Cell* c = cell(x, y);
    if (c == nullptr) return;
    // Never leave half of a wide grapheme behind.
    if (c->symbol.empty() && x > area_.x) cell(x - 1, y)->symbol = " ";
    // If this cell was the left half of a wide grapheme, its right half is now an orphan and
    // becomes a blank.
    Cell* after = x + 1 < area_.right() ? cell(x + 1, y) : nullptr;
    if (after != nullptr && after->symbol.empty()) after->symbol = " ";
    c->symbol = std::move(symbol);
    apply(*c, s);
    // The second column may itself have held the left half of another wide grapheme, whose right
    // half then sits at x + 2 and must be blanked as well.
    if (width == 2 && after != nullptr) {
        Cell* next = x + 2 < area_.right() ? cell(x + 2, y) : nullptr;
        if (next != nullptr && next->symbol.empty()) next->symbol = " ";
        after->symbol.clear();
        apply(*after, s);
    }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style s,
                                 std::uint16_t max_width) {
    if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return 0;
    const unsigned limit = std::min<unsigned>(max_width, area_.right() - x);
    unsigned used = 0;
    for (auto& g : graphemes(text)) {
        // Stops instead of skipping, so a narrower grapheme further on cannot move up into the
        // gap.
        if (used + g.width > limit) break;
        put(static_cast<std::uint16_t>(x + used), y, std::move(g.text), g.width, s);
        used += g.width;
    }
    return static_cast<std::uint16_t>(used);
}

void Buffer::set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, Style s) {
    // Two columns are the room one wide grapheme needs.
    set_string(x, y, symbol, s, 2);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
    // Done before the text so that columns beyond the last span, up to max_width, also carry the
    // row's background.
    set_style({x, y, max_width, 1}, line.style);
    unsigned used = 0;
    for (const auto& span : line.spans) {
        if (used >= max_width) break;
        // A span's own colours win; one it leaves out falls back to the row's.
        Style st = line.style;
        if (span.style.fg) st.fg = span.style.fg;
        if (span.style.bg) st.bg = span.style.bg;
        used += set_string(static_cast<std::uint16_t>(x + used), y, span.text, st,
                           static_cast<std::uint16_t>(max_width - used));
    }
    return static_cast<std::uint16_t>(used);
}

}  // namespace vantrel::term
