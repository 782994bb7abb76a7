/*
 * Draws the about page by colouring each text line of the language pack according to its content
 * and placing the lines in a bordered box. The box is rendered first because it yields the inner
 * rectangle for the paragraph.
 */
#include <string_view>

#include "config/text.hpp"
#include "term/term_names.hpp"
#include "term/widgets.hpp"
#include "tui/render/palette.hpp"
#include "tui/tabs/tab_bodies.hpp"

namespace vantrel::tui {
namespace {

// Links stand out, headings ("Contacts:") are bright, the notices pointer is dim.
Rgb about_colour(std::string_view line) {
    const std::string_view trimmed = config::trim(line);
    // The first match wins, so a line with a link that also ends in a colon gets the link colour.
    if (trimmed.starts_with("http") || line.find("https://") != std::string_view::npos) return COLOR_LABEL;
    if (trimmed.ends_with(':')) return COLOR_BRIGHT;
    if (line.find("THIRD_PARTY_NOTICES") != std::string_view::npos) return COLOR_DIM;
    return COLOR_TEXT;
}

}  // namespace

void draw_about_tab(Buffer& buf, Rect area, const TuiApp& app) {
    std::vector<Line> lines{Line(), Line("  ", fg_only(COLOR_BRIGHT)), Line()};
    for (const auto& text : app.lang.about_lines) lines.push_back(Line(text, fg_only(about_colour(text))));
    const Rect inner =
        Block{.title = app.lang.about_title, .border_style = fg_on_bg(COLOR_BRIGHT), .bg = COLOR_BG}.render(buf, area);
    Paragraph{.lines = std::move(lines)}.render(buf, inner);
}

}  // namespace vantrel::tui
