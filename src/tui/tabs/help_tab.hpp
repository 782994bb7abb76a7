#pragma once
// The Help tab's keys: the text scrolls by a line (Up/Down, k/j, the wheel) or
// by eight (Page Up/Down), keeping its last five lines on screen.

#include "term/input.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"

namespace vantrel::tui {

void scroll_help(const KeyEvent& key, TuiApp& app);
// By one line, as the wheel does.
void scroll_help_by_line(bool down, TuiApp& app);

}  // namespace vantrel::tui
