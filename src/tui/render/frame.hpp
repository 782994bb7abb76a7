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
// "0.0.0.0" for LocalNetwork, "127.0.0.1" for LocalOnly.
std::string_view bind_address(const config::StandaloneBrokerConfig& settings);

}  // namespace vantrel::tui
