#pragma once
// The Settings tab's behaviour: moving over the item rows, acting on one, and
// committing what the line editor or the file picker produced. Every change
// goes to `app.settings` and sets `dirty`; it reaches the broker when the
// daemon saves and (re)starts it.
//
//   handle_settings_key(key(KeyCode::PageDown), app, link);   // row 1 -> row 7
//   apply_edit(app, link, EditField::MqttPort, 0, "+8080");    // mqtt_port = 8080
//   apply_picked_path(app, EditField::TlsCert, "/etc/ssl/a.pem");
//
// The bridge password is taken exactly as typed and is never written to the
// status line or the console log.

#include <cstdint>
#include <string>
#include <string_view>

#include "term/input.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"
#include "tui/daemon_link.hpp"
#include "tui/tabs/settings_tab_rows.hpp"

namespace vantrel::tui {

void handle_settings_key(const KeyEvent& key, TuiApp& app, DaemonLink& link);

// Selects `row` (an item row) in the state and in the table view.
void select_settings_row(TuiApp& app, std::size_t row);

// Acts on the item at `settings_row`: a daemon action, reset, a toggle, the
// next language, the line editor or the file picker.
void activate_setting(TuiApp& app, DaemonLink& link);

// "e": the line editor on a path row (storage folder, TLS files, bridge CA).
void edit_setting_text(TuiApp& app, SettingItem item);

// Commits the line editor (already closed) and sends the settings to the daemon.
void apply_edit(TuiApp& app, DaemonLink& link, EditField field, std::size_t index, std::string text);

// A port of 1..65535, optionally after one "+". Else the port is kept and
// `status` = `error_text`.
void parse_port_field(std::string_view text, std::uint16_t& port, bool& dirty, std::string& status,
                      const std::string& error_text);

// A chosen or typed path for `target`; sends nothing to the daemon.
void apply_picked_path(TuiApp& app, EditField target, std::string path);

}  // namespace vantrel::tui
