#pragma once
// The open file picker drawn over the screen: its folder, the entries around
// the selection, and its buttons, each recorded as a hit area.

#include "term/cell_buffer.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"

namespace vantrel::tui {

// Draws nothing on a screen smaller than 24 × 14 or without an open picker.
void draw_file_picker(Buffer& buf, TuiApp& app, Rect screen);

}  // namespace vantrel::tui
