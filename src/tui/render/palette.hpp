#pragma once
// The interface's nine colours. All emphasis is by colour: no bold, no
// underline, no reverse video. `fg_on_bg(COLOR_TEXT)` is the common style.

#include "term/cell_buffer.hpp"
#include "term/term_names.hpp"

namespace vantrel::tui {

inline constexpr Rgb COLOR_BG{12, 18, 20};             // the screen and every box
inline constexpr Rgb COLOR_TEXT{132, 188, 118};        // ordinary text and values
inline constexpr Rgb COLOR_BRIGHT{168, 224, 138};      // active tab, highlights, main borders
inline constexpr Rgb COLOR_LABEL{78, 154, 6};          // labels, inactive tabs
inline constexpr Rgb COLOR_DIM{55, 95, 45};            // separators, hints
inline constexpr Rgb COLOR_BORDER{62, 92, 62};         // ordinary borders, tab bar lines
inline constexpr Rgb COLOR_SELECT_BG{14, 52, 15};      // selected row, primary buttons
inline constexpr Rgb COLOR_EDIT_BG{18, 60, 22};        // text being typed
inline constexpr Rgb COLOR_ALERT{210, 95, 95};         // stopped, kill button

inline Style fg_on_bg(Rgb fg, Rgb bg = COLOR_BG) { return Style{.fg = fg, .bg = bg}; }
inline Style fg_only(Rgb fg) { return Style{.fg = fg, .bg = std::nullopt}; }

}  // namespace vantrel::tui
