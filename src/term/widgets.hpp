#pragma once
// The few widgets the interface is drawn with. Each draws into a rectangle of a
// Buffer and never outside it.
//
//   Rect in = Block{.border = BorderSet::Plain, .title = " Log ", .border_style = s, .bg = bg}.render(buf, r);
//   Paragraph{.lines = lines, .wrap = true}.render(buf, in);
//   render_list(buf, in, items);               // one Line a row, its style across the row
//   Sparkline{.data = series, .max = 100, .style = s}.render(buf, in);
//   Table{.widths = {24, 0}, .rows = rows, .highlight = sel}.render(buf, in, view);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "term/cell_buffer.hpp"

namespace vantrel::term {

enum class BorderSet : std::uint8_t { Plain, Rounded };

// A box: border on all four sides, a title in the top border one column right of
// the corner (in the border's colours unless `title_style` says otherwise), and
// the background over the whole rectangle. Returns the inner rectangle.
struct Block {
    BorderSet border = BorderSet::Plain;
    std::string title;
    Style border_style;
    std::optional<Style> title_style;
    std::optional<Rgb> bg;

    Rect render(Buffer& buf, Rect area) const;
};

// Lines top to bottom, cut at the right edge, or with `wrap` broken into rows
// of the area's width (by grapheme, blanks kept). `scroll` rows are skipped.
struct Paragraph {
    std::vector<Line> lines;
    bool wrap = false;
    std::uint16_t scroll = 0;
    Style style;  // applied to the whole area first

    void render(Buffer& buf, Rect area) const;
};

// One item a row from the top; each item's own style covers its whole row.
void render_list(Buffer& buf, Rect area, std::span<const Line> items);

// One column per value, oldest first, the newest in the rightmost column; bars
// in eighths of a row, value × (height × 8) / max eighths high (0 when max is
// 0), cut at the top. The oldest values that do not fit are not drawn.
struct Sparkline {
    std::span<const std::uint64_t> data;
    std::uint64_t max = 0;
    Style style;

    void render(Buffer& buf, Rect area) const;
};

// Where a scrolled table stands: the selected row, if any, and the first row on
// screen. The table keeps `first` between frames so that scrolling is stable.
struct TableView {
    std::optional<std::size_t> selected;
    std::size_t first = 0;
};

// Rows of cells in columns from the left, one row a line. A column is as wide as
// its entry in `widths` (0: whatever is left of the row), cells are cut at their
// column's edge and `spacing` blank columns stand between columns. The selected
// row takes `highlight` across its whole width. Before drawing, `view.first` is
// limited to the last row and moved just far enough to keep the selection on
// screen; the adjusted value is stored back.
struct Table {
    std::vector<std::uint16_t> widths;
    std::vector<std::vector<Line>> rows;
    std::uint16_t spacing = 1;
    Style highlight;

    void render(Buffer& buf, Rect area, TableView& view) const;
};

}  // namespace vantrel::term
