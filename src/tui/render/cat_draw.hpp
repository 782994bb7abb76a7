#pragma once
// The cat on the finished frame: its ledges (rows of the drawn frame holding
// ten or more horizontal border cells, recomputed when the tab or the screen
// size changes), its first placement, its sprite (blanks inside the outline
// are painted over, blanks around it stay transparent) and its support badge.
// Called by draw_frame last, when no overlay is open.

#include "term/cell_buffer.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"

namespace vantrel::tui {

void draw_cat(Buffer& buf, Rect screen, TuiApp& app);

// Rows from screen y + 5 up to the last two rows that hold at least ten "─"
// or "═" cells across the screen.
std::vector<std::uint16_t> find_ledges(const Buffer& buf, Rect screen);

}  // namespace vantrel::tui
