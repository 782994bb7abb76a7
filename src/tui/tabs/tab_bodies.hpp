#pragma once
// The bodies of the tabs, drawn by draw_frame into the rectangle between the
// status box and the footer.

#include "term/cell_buffer.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"

namespace vantrel::tui {

// Two panels (settings and listeners; telemetry and system) scrolled together
// by `info_scroll`, above three sparkline charts.
void draw_info_tab(Buffer& buf, Rect area, const TuiApp& app, bool connected, bool broker_running);

// The prompt box (growing with the input) above the log, newest line first.
void draw_console_tab(Buffer& buf, Rect area, const TuiApp& app);

// The 39 settings rows in a box that scrolls with the selection; records a
// SettingsRow hit area for every visible item row.
void draw_settings_tab(Buffer& buf, Rect area, TuiApp& app, bool running);

// The users (selected one marked, the editor line under them) beside the
// selected user's details, its ACL preview and the keys; records a UserRow a
// visible user.
void draw_users_tab(Buffer& buf, Rect area, TuiApp& app);

// The About lines: links, headings and the notices pointer in their colours.
void draw_about_tab(Buffer& buf, Rect area, const TuiApp& app);

// The Help lines from `help_scroll`; numbered ones stand out.
void draw_help_tab(Buffer& buf, Rect area, const TuiApp& app);

}  // namespace vantrel::tui
