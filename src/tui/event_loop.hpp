#pragma once
// The interface's only loop: a daemon poll every second, a redraw on each tick
// (every second) and after every handled event, and the dispatch of keys, mouse,
// paste and resize into the state.
//
// Keys, first rule that applies: Ctrl+C quits; the daemon-stop confirmation,
// then an open file picker, then an open line editor (typing, Backspace, Enter
// commits, Esc cancels) take every key; F1..F6 pick the tab; on the Console
// tab Esc quits and every other key goes to its prompt; elsewhere Esc and q
// quit, s saves, K (or Л) stops the daemon after confirmation or starts one,
// and the rest goes to the tab.
//
// Thread safety: main thread only.

#include <expected>
#include <string>

#include "tui/app_state.hpp"
#include "tui/daemon_link.hpp"
#include "tui/input.hpp"
#include "tui/terminal.hpp"

namespace vantrel::tui {

// Applies one event. Returns whether the screen must be redrawn. Sets
// `app.quit` when the interface ends.
bool dispatch_event(const Event& event, TuiApp& app, DaemonLink& link);

std::expected<void, std::string> run_event_loop(Terminal& terminal, TuiApp& app, DaemonLink& link);

}  // namespace vantrel::tui
