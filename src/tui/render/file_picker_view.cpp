/*
 * Draws the open file picker as a centred box over the screen and records what can be clicked.
 * draw_file_picker sets the box size and splits its inside into a folder line, the list and a
 * button line, which draw_entries and draw_buttons fill. The scroll position is not stored: it is
 * worked out from the selection on each draw.
 */
#include "tui/render/file_picker_view.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "term/term_names.hpp"
#include "term/text.hpp"
#include "term/widgets.hpp"
#include "tui/render/palette.hpp"

namespace vantrel::tui {
namespace {

// Values too large for a screen coordinate stop at 65535 and do not wrap: 70000 gives 65535, where
// a plain cast would give 4464.
std::uint16_t u16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }

void draw_entries(Buffer& buf, TuiApp& app, Rect list) {
    const FilePicker& p = *app.picker;
    const std::size_t h = list.height;
    // The list scrolls just far enough to keep the selection on its last row. With 16 rows,
    // selection 10 starts at entry 0 and selection 24 at 24 - 16 + 1 = 9.
    const std::size_t first = p.selected < h ? 0 : p.selected - h + 1;
    for (std::size_t line = 0; line < h && first + line < p.entries.size(); ++line) {
        const std::size_t i = first + line;
        const PickerItem& e = p.entries[i];
        const bool selected = i == p.selected;
        const Style style = selected ? fg_on_bg(COLOR_BRIGHT, COLOR_SELECT_BG)
                                     : fg_on_bg(e.is_dir ? COLOR_BRIGHT : COLOR_LABEL);
        const auto y = u16(list.y + line);
        buf.set_line(list.x, y,
                     Line(fmt::format("{}{}{}", selected ? " ► " : "   ", e.is_dir ? "📁 " : "📄 ", e.name), style),
                     list.width);
        // The value is the index into entries, not the row on screen, so a click finds the right
        // entry in a scrolled list too.
        app.hit_areas.push_back(HitArea{.kind = HitKind::PickerEntry, .value = i,
                                        .rect = clamp_hit_rect({list.x, y, list.width, 1})});
    }
}

// One line: the folder button (folder mode), the cancel button, the hint. Each
// piece starts where the one before ended on screen (wide characters take two
// columns), so a translated button never covers the next one.
void draw_buttons(Buffer& buf, TuiApp& app, Rect part) {
    const auto& l = app.lang;
    std::uint16_t x = part.x;
    // Writes one piece and returns its rectangle. Text is cut at the part's right edge, but x
    // moves on by the full width, so pieces that would start past the edge are not written. An
    // 18-column button at column 13 puts the next piece at 31.
    const auto put = [&](const std::string& text, Style style) {
        const Rect at{x, part.y, u16(display_width(text)), 1};
        if (x < part.right()) buf.set_string(x, part.y, text, style, u16(part.right() - x));
        x = u16(x + at.width);
        return clamp_hit_rect(at);
    };
    // Without folder mode nothing is put here, and the cancel button starts at the left edge.
    if (app.picker->dir_only) {
        const Rect select = put(fmt::format(" [ {} ] ", l.picker_select_dir), fg_on_bg(COLOR_BRIGHT, COLOR_SELECT_BG));
        put("  ", fg_on_bg(COLOR_TEXT));
        app.hit_areas.push_back(HitArea{.kind = HitKind::PickerSelectDir, .rect = select});
    }
    const Rect cancel = put(fmt::format(" [ {} ] ", l.picker_cancel), fg_on_bg(COLOR_TEXT));
    put(fmt::format("   {}", l.picker_hint), fg_on_bg(COLOR_DIM));
    app.hit_areas.push_back(HitArea{.kind = HitKind::PickerCancel, .rect = cancel});
}

}  // namespace

void draw_file_picker(Buffer& buf, TuiApp& app, Rect screen) {
    if (!app.picker) return;
    const int wa = std::max(static_cast<int>(screen.width) - 4, 0);
    const int ha = std::max(static_cast<int>(screen.height) - 4, 0);
    if (wa < 20 || ha < 10) return;
    // A 100 x 30 screen gives a 76 x 22 box at (12, 4); smaller screens keep two cells free on
    // each side.
    const int w = std::min(wa, 76);
    const int h = std::min(ha, 22);
    const Rect box{u16(screen.x + (screen.width - w) / 2), u16(screen.y + (screen.height - h) / 2), u16(w), u16(h)};
    // Clears the box so that the view beneath does not show through.
    for (std::uint16_t y = box.y; y < box.bottom(); ++y) buf.set_string(box.x, y, std::string(w, ' '), {});
    const auto& l = app.lang;
    Block{.border = BorderSet::Rounded, .title = app.picker->dir_only ? l.picker_dir_title : l.picker_file_title,
          .border_style = fg_on_bg(COLOR_BRIGHT), .bg = COLOR_BG}
        .render(buf, box);
    // Of the 20 rows inside a full-size box, the list gets the 16 left between the folder and
    // button parts.
    const auto parts = split(box.inner(1), Direction::Vertical, {Length(2), Min(5), Length(2)});
    buf.set_string(parts[0].x, parts[0].y, fmt::format(" {}: {}", l.picker_folder, path_text(app.picker->current_dir)),
                   fg_on_bg(COLOR_BRIGHT), parts[0].width);
    draw_entries(buf, app, parts[1]);
    draw_buttons(buf, app, parts[2]);
}

}  // namespace vantrel::tui
