#pragma once
// draw_frame: the whole screen from the state, every time (nothing is drawn
// incrementally). Rows: the tab bar (3), the status box (3), the body of the
// shown tab (the rest, at least 8) and the footer (2). It also rebuilds the hit
// areas the event loop tests on a click.
//
// A terminal smaller than kMinFrame shows only a short notice ("39×15 < 40×16")
// and records no hit area.

#include "term/cell_buffer.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"

namespace vantrel::tui {

inline constexpr std::uint16_t kMinFrameWidth = 40;
inline constexpr std::uint16_t kMinFrameHeight = 16;

void draw_frame(Buffer& buf, Rect area, TuiApp& app, bool connected, bool broker_running);

// "{:02}:{:02}:{:02}" of whole seconds; hours are not wrapped at 24.
std::string format_duration(std::uint64_t secs);
// The status text as one line of at most `width` columns: line breaks and
// other runs of white space become one blank, and a text still too wide keeps
// its beginning and its end around " … " (a failure's cause comes first and
// what became of the broker last). The Console output holds it whole.
std::string fit_status(std::string_view status, std::size_t width);

}  // namespace vantrel::tui
