#pragma once
// The Users tab's keys.
//
// Keys: Up/k and Down/j select; Space, r and w flip enabled, read and write;
// a adds, Enter/e renames, p sets a password (through the line editor); d
// deletes; g makes a device key, sets it as the password and copies it to the
// clipboard; i opens the file picker on a users file to import. Flips and
// deletions reach the daemon with the next commit or save. The editors and the
// picker are committed by apply_edit and apply_picked_path (settings_tab.hpp).
//
// The list may have shrunk under `users_row` (the daemon sent a shorter one):
// keys that act on the selected user then do nothing, and Up selects the last.

#include "term/input.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"
#include "tui/daemon_link.hpp"

namespace vantrel::tui {

void handle_users_key(const KeyEvent& key, TuiApp& app, DaemonLink& link);

}  // namespace vantrel::tui
