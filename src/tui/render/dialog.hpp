#pragma once
// Buttons and the centred two-button dialog, and the daemon-stop confirmation
// drawn with them.

#include <string_view>

#include "term/cell_buffer.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"

namespace vantrel::tui {

// A rounded box filling `rect` with the label (blanks and square brackets around
// it removed) centred on its middle row. Primary: bright on the selection green.
void draw_button(Buffer& buf, Rect rect, std::string_view label, bool primary);

// A modal box `width` wide (at most the screen less 4) centred on `area`, with
// the message above two buttons; records `first` and `second` with the buttons'
// rectangles. Draws nothing when the screen is too small for it.
void draw_dialog(Buffer& buf, TuiApp& app, Rect area, std::uint16_t width, std::string_view title,
                 std::string_view message, std::string_view first_label, std::string_view second_label,
                 HitArea first, HitArea second, Rgb border);

// The confirmation that stops the daemon (while `kill_confirm` is set).
void draw_kill_confirm(Buffer& buf, TuiApp& app, Rect area, bool running);

}  // namespace vantrel::tui
