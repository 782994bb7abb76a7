#pragma once
// The interface's only loop: a daemon poll every second, an animation tick of
// the cat (every 250 ms while it moves or shows its badge, else every second)
// with a redraw, a redraw after every handled event, and the dispatch of keys,
// mouse, paste and resize into the state. Between them it sleeps until input
// comes or the next step is due; with no daemon attached (or started and not
// yet reaped) and the cat away, nothing is due and it sleeps until input comes.
//
// Keys, first rule that applies: Ctrl+C quits; the daemon-stop confirmation,
// then the support dialog, then an open file picker, then an open line editor
// (typing, Backspace, Enter commits, Esc cancels) take every key; F1..F6 pick
// the tab; on the Console tab Esc quits and every other key goes to its
// prompt; elsewhere Tab moves to the next tab, 1..6 pick one, Esc and q quit, s saves, K (or Л) stops the daemon after
// confirmation or starts one, and the rest goes to the tab. The mouse goes to
// the cat first (unless a dialog or the picker is open), then to the wheel or
// the clicked area.
//
// Thread safety: main thread only.

#include <expected>
#include <string>

#include "term/input.hpp"
#include "term/term_names.hpp"
#include "term/terminal.hpp"
#include "tui/app_state.hpp"
#include "tui/daemon_link.hpp"

namespace vantrel::tui {

// Applies one event on a screen of `screen`'s size (empty: unknown, and the
// cat is left out). Returns
// whether the screen must be redrawn. Sets `app.quit` when the interface ends.
bool dispatch_event(const Event& event, TuiApp& app, DaemonLink& link, Rect screen = {});

std::expected<void, std::string> run_event_loop(Terminal& terminal, TuiApp& app, DaemonLink& link);

}  // namespace vantrel::tui
