/*
 * Draws boxes, paragraphs, lists, bar charts and tables into a cell buffer. Each render first cuts
 * its area to the buffer, and the later arithmetic relies on that smaller rectangle. Block returns
 * the space inside its border for the next widget to draw in. Nothing is kept between calls except
 * the TableView, which the caller owns and passes again for the next frame.
 */
#include "term/widgets.hpp"

#include <algorithm>

#include "term/text.hpp"

namespace vantrel::term {

Rect Block::render(Buffer& buf, Rect area) const {
    area = area.intersect(buf.area());
    if (area.empty()) return area;
    if (bg) buf.set_style(area, Style{.fg = std::nullopt, .bg = bg});
    const bool round = border == BorderSet::Rounded;
    const std::uint16_t l = area.x;
    // The last column and row are inclusive, which needs the empty check above: a zero width at x
    // = 0 would wrap around.
    const std::uint16_t r = area.right() - 1;
    const std::uint16_t t = area.y;
    const std::uint16_t b = area.bottom() - 1;
    for (std::uint16_t x = l; x <= r; ++x) {
        buf.set_symbol(x, t, "─", border_style);
        buf.set_symbol(x, b, "─", border_style);
    }
    for (std::uint16_t y = t; y <= b; ++y) {
        buf.set_symbol(l, y, "│", border_style);
        buf.set_symbol(r, y, "│", border_style);
    }
    // Corners go over the ends of the edges, so they must come last. In an area one column wide
    // the right corners replace the left ones.
    buf.set_symbol(l, t, round ? "╭" : "┌", border_style);
    buf.set_symbol(r, t, round ? "╮" : "┐", border_style);
    buf.set_symbol(l, b, round ? "╰" : "└", border_style);
    buf.set_symbol(r, b, round ? "╯" : "┘", border_style);
    // The title needs a column between the corners, and its limit of width - 2 keeps it off the
    // right one.
    if (!title.empty() && area.width > 2) {
        buf.set_string(l + 1, t, title, title_style.value_or(border_style), area.width - 2);
    }
    return area.inner(1);
}

void Paragraph::render(Buffer& buf, Rect area) const {
    area = area.intersect(buf.area());
    if (area.empty()) return;
    buf.set_style(area, style);
    std::vector<Line> rows;
    if (!wrap) {
        rows = lines;
    } else {
        for (const auto& line : lines) {
            Line row(std::vector<Span>{}, line.style);
            unsigned used = 0;
            for (const auto& span : line.spans) {
                for (auto& g : graphemes(span.text)) {
                    // The used > 0 test lets a wide grapheme into a one-column row instead of
                    // pushing empty rows before it. With width 3, "ab" followed by a wide
                    // character breaks after b, as 2 + 2 > 3.
                    if (used + g.width > area.width && used > 0) {
                        rows.push_back(std::move(row));
                        row = Line(std::vector<Span>{}, line.style);
                        used = 0;
                    }
                    // Neighbours of equal style share one span, even across source spans; a fresh
                    // row has none yet and always opens one.
                    if (row.spans.empty() || !(row.spans.back().style == span.style)) {
                        row.spans.push_back({"", span.style});
                    }
                    row.spans.back().text += g.text;
                    used += g.width;
                }
            }
            // Also runs for a line without text, so blank lines keep their row.
            rows.push_back(std::move(row));
        }
    }
    // scroll counts rows after wrapping, not source lines; past the end nothing is drawn over the
    // base style.
    for (std::size_t i = scroll, y = area.y; i < rows.size() && y < area.bottom(); ++i, ++y) {
        buf.set_line(area.x, static_cast<std::uint16_t>(y), rows[i], area.width);
    }
}

void render_list(Buffer& buf, Rect area, std::span<const Line> items) {
    area = area.intersect(buf.area());
    for (std::size_t i = 0; i < items.size() && i < area.height; ++i) {
        buf.set_line(area.x, static_cast<std::uint16_t>(area.y + i), items[i], area.width);
    }
}

void Sparkline::render(Buffer& buf, Rect area) const {
    area = area.intersect(buf.area());
    if (area.empty()) return;
    static constexpr const char* kBars[9] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    const std::size_t n = std::min<std::size_t>(data.size(), area.width);
    const std::span<const std::uint64_t> shown = data.last(n);
    // With fewer values than columns the gap stays on the left: 3 values in 5 columns start at
    // offset 2.
    const std::size_t left = area.width - n;
    for (std::size_t i = 0; i < n; ++i) {
        // The product can exceed 64 bits for large values, hence the wider type. With height 2 and
        // max 100, the value 70 gives 70 * 16 / 100 = 11 eighths: a full bottom row and three
        // eighths above it.
        const unsigned __int128 eighths128 =
            max == 0 ? 0 : static_cast<unsigned __int128>(shown[i]) * (std::uint64_t{area.height} * 8) / max;
        std::uint64_t eighths = eighths128 > 65535u * 8 ? 65535u * 8 : static_cast<std::uint64_t>(eighths128);
        for (std::uint16_t row = 0; row < area.height; ++row) {
            const std::uint16_t y = area.bottom() - 1 - row;
            // Rows fill from the bottom, each taking up to 8 eighths; once none remain, blanks are
            // written over what stood there.
            const std::uint64_t here = std::min<std::uint64_t>(eighths, 8);
            buf.set_symbol(static_cast<std::uint16_t>(area.x + left + i), y, kBars[here], style);
            eighths -= here;
        }
    }
}

void Table::render(Buffer& buf, Rect area, TableView& view) const {
    area = area.intersect(buf.area());
    if (rows.empty()) {
        view.first = 0;
        return;
    }
    // Rows may have become fewer since the last frame, so the kept position is limited before the
    // selection moves it.
    view.first = std::min(view.first, rows.size() - 1);
    if (view.selected && area.height > 0) {
        const std::size_t sel = std::min(*view.selected, rows.size() - 1);
        // With height 5 and first 0, selecting row 7 moves first to 3, so rows 3 to 7 show. Going
        // back to row 4 then changes nothing, while row 2 pulls first up to 2.
        if (sel >= view.first + area.height) view.first = sel + 1 - area.height;
        if (sel < view.first) view.first = sel;
    }
    // Comes after the scrolling so that the view is updated even when there is no width to draw
    // in.
    if (area.empty()) return;
    for (std::size_t i = view.first, y = area.y; i < rows.size() && y < area.bottom(); ++i, ++y) {
        const auto row_y = static_cast<std::uint16_t>(y);
        std::uint32_t x = area.x;
        for (std::size_t c = 0; c < rows[i].size() && x < area.right(); ++c) {
            const auto left = static_cast<std::uint16_t>(area.right() - x);
            // With widths {24, 0}, spacing 1 and 40 columns, the second cell starts at offset 25
            // and takes the remaining 15. A column without an entry also takes the rest, which
            // ends the row.
            const std::uint16_t w = c < widths.size() && widths[c] != 0 ? std::min(widths[c], left) : left;
            buf.set_line(static_cast<std::uint16_t>(x), row_y, rows[i][c], w);
            x += w + spacing;
        }
        // Over the cells' own colours, so that the selection always shows.
        if (view.selected == i) buf.set_style(Rect{area.x, row_y, area.width, 1}, highlight);
    }
}

}  // namespace vantrel::term
