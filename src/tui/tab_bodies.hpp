#pragma once
// The bodies of the tabs, drawn by draw_frame into the rectangle between the
// status box and the footer.

#include "tui/app_state.hpp"
#include "tui/cell_buffer.hpp"

namespace vantrel::tui {

// Two panels (settings and listeners; telemetry and system) scrolled together
// by `info_scroll`, above three sparkline charts.
void draw_info_tab(Buffer& buf, Rect area, const TuiApp& app, bool connected, bool broker_running);

// The prompt box (growing with the input) above the log, newest line first.
void draw_console_tab(Buffer& buf, Rect area, const TuiApp& app);

// The 39 settings rows in a box that scrolls with the selection; records a
// SettingsRow hit area for every visible item row.
void draw_settings_tab(Buffer& buf, Rect area, TuiApp& app, bool running);

}  // namespace vantrel::tui
