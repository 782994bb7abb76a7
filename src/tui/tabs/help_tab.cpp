/*
 * Scrolls the help text in response to keys or the wheel and draws it. The key handlers move
 * app.help_scroll within the range given by last_scroll, and drawing passes that offset on to the
 * paragraph.
 */
#include "tui/tabs/help_tab.hpp"

#include <algorithm>
#include <cctype>

#include "term/term_names.hpp"
#include "term/widgets.hpp"
#include "tui/render/palette.hpp"
#include "tui/tabs/tab_bodies.hpp"

namespace vantrel::tui {
namespace {

// The first line shown may go no further than this.
std::size_t last_scroll(const TuiApp& app) {
    // 30 lines give 25. The test keeps the unsigned subtraction from wrapping when there are five
    // lines or fewer, and such a text does not scroll.
    const std::size_t n = app.lang.help_lines.size();
    return n > 5 ? n - 5 : 0;
}

}  // namespace

void scroll_help_by_line(bool down, TuiApp& app) {
    if (down) {
        if (app.help_scroll < last_scroll(app)) ++app.help_scroll;
    } else if (app.help_scroll > 0) {
        --app.help_scroll;
    }
}

void scroll_help(const KeyEvent& k, TuiApp& app) {
    if (k.code == KeyCode::Up || (k.code == KeyCode::Char && k.ch == U'k')) {
        scroll_help_by_line(false, app);
    } else if (k.code == KeyCode::Down || (k.code == KeyCode::Char && k.ch == U'j')) {
        scroll_help_by_line(true, app);
    } else if (k.code == KeyCode::PageUp) {
        // Compared before subtracting, since the offset is unsigned: 20 goes to 12, 5 goes to 0.
        app.help_scroll = app.help_scroll > 8 ? app.help_scroll - 8 : 0;
    } else if (k.code == KeyCode::PageDown) {
        app.help_scroll = std::min(last_scroll(app), app.help_scroll + 8);
    }
}

void draw_help_tab(Buffer& buf, Rect area, const TuiApp& app) {
    std::vector<Line> lines;
    for (const auto& text : app.lang.help_lines) {
        // isdigit is undefined for negative values, which a UTF-8 byte can have as a plain char,
        // hence the cast.
        const bool numbered = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) != 0;
        lines.push_back(Line("  " + text, fg_only(numbered ? COLOR_BRIGHT : COLOR_TEXT)));
    }
    const Rect inner =
        Block{.title = app.lang.help_title, .border_style = fg_on_bg(COLOR_BORDER), .bg = COLOR_BG}.render(buf, area);
    Paragraph{.lines = std::move(lines),
              .scroll = static_cast<std::uint16_t>(std::min<std::size_t>(app.help_scroll, 65535))}
        .render(buf, inner);
}

}  // namespace vantrel::tui
