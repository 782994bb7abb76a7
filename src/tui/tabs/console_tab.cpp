/*
 * Draws the Console tab: the prompt in a box on top that grows with the text, and below it the log
 * with the newest entry first. It changes nothing in the app, so the scroll offset is limited here
 * for display only.
 */
#include <algorithm>
#include <fmt/format.h>

#include "term/term_names.hpp"
#include "term/text.hpp"
#include "term/widgets.hpp"
#include "tui/render/palette.hpp"
#include "tui/tabs/tab_bodies.hpp"

namespace vantrel::tui {

void draw_console_tab(Buffer& buf, Rect area, const TuiApp& app) {
    const std::string prompt = fmt::format("> {}_", app.console_input);
    const std::size_t n = char_count(prompt);
    const std::size_t w = std::max<int>(static_cast<int>(area.width) - 4, 10);
    // Rounds up to whole rows: with w = 76, 76 characters take one row and 77 take two.
    const std::size_t lines = std::max<std::size_t>((n + w - 1) / w, 1);
    std::size_t height = lines + 2;
    // A long prompt may grow only until four rows are left for the log; in an area lower than
    // eight rows it gets one text row and its borders.
    if (area.height >= 8) {
        height = std::min<std::size_t>(height, area.height - 4u);
    } else {
        height = std::min<std::size_t>(height, 3);
    }
    const auto parts = split(area, Direction::Vertical, {Length(static_cast<std::uint16_t>(height)), Min(3)});

    const Rect input = Block{.title = app.lang.console_prompt_title, .border_style = fg_on_bg(COLOR_BRIGHT, COLOR_EDIT_BG),
                             .bg = COLOR_EDIT_BG}
                           .render(buf, parts[0]);
    Paragraph{.lines = {Line(prompt, fg_only(COLOR_BRIGHT))}, .wrap = true}.render(buf, input);

    const Rect out_area = parts[1];
    const std::size_t visible = std::max<int>(static_cast<int>(out_area.height) - 2, 1);
    const std::size_t total = app.console_log.size();
    // With 30 entries and 10 visible, a stored offset of 30 is drawn as 20, so the oldest page
    // stays full.
    const std::size_t scroll = total > visible ? std::min(app.console_scroll, total - visible) : 0;
    const std::string title = fmt::format("{}({}){} ", app.lang.console_output_title, total,
                                          scroll > 0 ? fmt::format(" [↓{}]", scroll) : std::string());
    const Rect inner = Block{.title = title, .border_style = fg_on_bg(COLOR_BORDER), .bg = COLOR_BG}.render(buf, out_area);
    std::vector<Line> shown;
    for (std::size_t i = scroll; i < total && shown.size() < visible; ++i) {
        shown.push_back(Line(" " + app.console_log[total - 1 - i], fg_only(COLOR_TEXT)));
    }
    // Wrapped, not cut: a key shown once must be shown whole.
    Paragraph{.lines = std::move(shown), .wrap = true}.render(buf, inner);
}

}  // namespace vantrel::tui
