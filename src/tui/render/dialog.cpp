/*
 * Draws framed buttons and a centred modal box with a message and two of them, and builds the
 * daemon-stop confirmation from that box. draw_dialog sizes and clears the box, splits its inside
 * into text and button rows, and lets draw_button paint both halves. The callers choose the hit
 * kinds; the rectangles are filled in here, once the layout is known.
 */
#include "tui/render/dialog.hpp"

#include <algorithm>

#include "config/text.hpp"
#include "console_cmd/console_outcome.hpp"
#include "term/term_names.hpp"
#include "term/text.hpp"
#include "term/widgets.hpp"
#include "tui/render/palette.hpp"

namespace vantrel::tui {

void draw_button(Buffer& buf, Rect rect, std::string_view label, bool primary) {
    std::string_view t = config::trim(label);
    while (t.starts_with('[')) t.remove_prefix(1);
    while (t.ends_with(']')) t.remove_suffix(1);
    // The second trim removes the blanks that stood inside the brackets: "[ Yes ]" becomes " Yes "
    // and then "Yes".
    t = config::trim(t);
    const Rgb bg = primary ? COLOR_SELECT_BG : COLOR_BG;
    const Rect inner =
        Block{.border = BorderSet::Rounded, .border_style = fg_on_bg(primary ? COLOR_BRIGHT : COLOR_BORDER, bg), .bg = bg}
            .render(buf, rect);
    if (inner.empty()) return;
    // Width is counted in screen columns, as wide characters take two, and capped so that the
    // centring offset cannot go negative. A 3-column label in 20 columns starts at offset 8.
    const auto w = static_cast<std::uint16_t>(std::min<std::size_t>(display_width(t), inner.width));
    buf.set_string(inner.x + (inner.width - w) / 2, inner.y + inner.height / 2, t,
                   fg_on_bg(primary ? COLOR_BRIGHT : COLOR_TEXT, bg), inner.width);
}

void draw_dialog(Buffer& buf, TuiApp& app, Rect area, std::uint16_t width, std::string_view title,
                 std::string_view message, std::string_view first_label, std::string_view second_label,
                 HitArea first, HitArea second, Rgb border) {
    const auto lines = console_cmd::split_lines(message);
    // The text gets at least two rows. A one-line message gives g = 2 and h = 8, leaving 6 rows
    // inside the border: 2 of text, 3 of buttons and 1 spare.
    const int g = std::max<int>(static_cast<int>(lines.size()), 2);
    const int wa = std::max(static_cast<int>(area.width) - 4, 0);
    const int ha = std::max(static_cast<int>(area.height) - 4, 0);
    const int h = std::min(ha, g + 6);
    // This rejects an area under 32 columns or 11 rows. As g + 6 is at least 8, only the area's
    // height can push h below 7.
    if (wa < 28 || h < 7) return;
    const int w = std::min<int>(wa, width);
    const Rect box{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                   static_cast<std::uint16_t>(area.y + (area.height - h) / 2), static_cast<std::uint16_t>(w),
                   static_cast<std::uint16_t>(h)};
    // Clears the whole box first, so that the view beneath does not show through between the text
    // and the buttons.
    for (std::uint16_t y = box.y; y < box.bottom(); ++y) buf.set_string(box.x, y, std::string(w, ' '), {});
    Block{.border = BorderSet::Rounded, .title = std::string(title), .border_style = fg_on_bg(border),
          .title_style = fg_on_bg(COLOR_BRIGHT), .bg = COLOR_BG}
        .render(buf, box);
    const auto parts = split(box.inner(1), Direction::Vertical, {Length(static_cast<std::uint16_t>(g)), Length(3)});
    std::vector<Line> text;
    for (const auto& l : lines) text.push_back(Line(l, fg_only(COLOR_TEXT)));
    Paragraph{.lines = std::move(text)}.render(buf, parts[0]);
    const auto buttons = split(parts[1], Direction::Horizontal, {Percentage(48), Length(2), Percentage(48)});
    draw_button(buf, buttons[0], first_label, true);
    draw_button(buf, buttons[2], second_label, false);
    // first and second are the function's own copies, so setting their rectangles leaves the
    // caller's values alone.
    first.rect = clamp_hit_rect(buttons[0]);
    second.rect = clamp_hit_rect(buttons[2]);
    // Appended after the areas of the view beneath, these win a click where they overlap.
    app.hit_areas.push_back(first);
    app.hit_areas.push_back(second);
}

void draw_kill_confirm(Buffer& buf, TuiApp& app, Rect area, bool running) {
    const auto& l = app.lang;
    draw_dialog(buf, app, area, 66, l.kill_daemon_confirm_title,
                running ? l.kill_daemon_confirm_prompt : l.kill_daemon_confirm_prompt_stopped, l.quit_confirm_yes,
                l.quit_confirm_no, HitArea{.kind = HitKind::KillConfirmYes}, HitArea{.kind = HitKind::KillConfirmNo},
                COLOR_ALERT);
}

}  // namespace vantrel::tui
