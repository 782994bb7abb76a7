#pragma once
// The open file picker's keys, wheel and buttons. A file choice, a folder
// choice, Esc and the cancel button close it; a chosen path goes to
// apply_picked_path with the picker's target.
//
//   Up/k Down/j   move the selection      Enter     open a folder, choose a file
//   Backspace     up one folder           Space     choose this folder (folder mode)
//   Esc           cancel

#include <cstddef>

#include "term/input.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"

namespace vantrel::tui {

// Acts on entry `index`: a folder (".." too) is listed, a file is chosen.
// Nothing without a picker or past the entries.
void choose_picker_entry(TuiApp& app, std::size_t index);

// Closes the picker and hands its folder to its target.
void choose_picker_folder(TuiApp& app);

// Closes the picker; status "cancelled".
void cancel_picker(TuiApp& app);

// One step of the selection, kept within the entries.
void move_picker_selection(TuiApp& app, bool down);

void handle_picker_key(const KeyEvent& key, TuiApp& app);

}  // namespace vantrel::tui
