#pragma once
// The Console tab's one-line prompt: typing, Backspace, history (Up/Down),
// PageUp/PageDown over the log, Tab completion, and Enter, which runs the line
// through the console command executor on the interface's own copy of the
// settings and then applies the outcome here and through the daemon link.
//
//   "st" Tab         -> lists "  start  stop  status  stats" (no common extension)
//   "statu" Tab      -> "status "
//   "set ws of" Tab  -> "set ws off "
//
// The cursor is always at the end; Left, Right, Home, End and Delete do nothing,
// and so does every Control key but Ctrl+L (clear the log).

#include "term/input.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"
#include "tui/daemon_link.hpp"

namespace vantrel::tui {

// True when the interface must quit (exit, quit; shutdown without a daemon).
bool handle_console_key(const KeyEvent& key, TuiApp& app, DaemonLink& link);

// Tab on `app.console_input`: extends it, lists the candidates, or does nothing.
void complete_console_input(TuiApp& app);

}  // namespace vantrel::tui
