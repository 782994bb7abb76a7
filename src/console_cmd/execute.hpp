#pragma once
// The console's command language: one typed line in, one ConsoleOutcome out.
//
//   help ?  cls clear  start stop restart save  exit quit shutdown  reset
//   status  stats  config  lang [code|file]  get [key]  set <key> <value>
//   users  user <sub-command> ...
//
// The first word is the command, compared exactly (HELP is unknown); words
// beyond those a command uses are ignored. The executor edits only the
// settings it is given (set, reset, user) and never starts, stops or saves
// anything: the outcome's action tells the caller what to do. The daemon runs
// it for `ctl` and every Exec request; the terminal interface for its Console
// tab, on its own copy of the settings.
//
//   status -> "RUNNING (up 01:02:05) | MQTT: 1883 | WS: false (9001) | TLS: false (8883) | auth: false | bridge: false"
//             what a running broker serves; settings changed since its start
//             follow as "... | ждут перезапуска: MQTT: 2884, auth: true"
//   stats  -> "Clients: 0 (max 0, total 0) | rx/tx: 0/0 (0/s, 0/s) | ↓0B ↑0B"
//
// Thread safety: none of its own; the caller holds the settings exclusively.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "console_cmd/command_files.hpp"
#include "console_cmd/console_outcome.hpp"
#include "lang/lang_pack.hpp"
#include "telemetry/telemetry_snapshot.hpp"

namespace vantrel::console_cmd {

// The 19 command names in the order the line editor completes them.
std::span<const std::string_view> console_commands();

// The broker as the console reports it.
struct BrokerView {
    bool running = false;
    // The settings the running broker was started with; null: the settings
    // the console edits (or not known).
    const config::StandaloneBrokerConfig* served = nullptr;
};

// `files`: what read_command_files(line) gave.
ConsoleOutcome execute_console_command(std::string_view line, config::StandaloneBrokerConfig& settings,
                                       const BrokerView& broker, const telemetry::TelemetrySnapshot& telemetry,
                                       const lang::LangPack& lang, std::size_t& selected_user, bool copy_key,
                                       const CommandFiles& files);
// Reads the files the line names itself.
ConsoleOutcome execute_console_command(std::string_view line, config::StandaloneBrokerConfig& settings,
                                       const BrokerView& broker, const telemetry::TelemetrySnapshot& telemetry,
                                       const lang::LangPack& lang, std::size_t& selected_user, bool copy_key);

// The line as it may be shown and kept: the secret of a command that takes one
// (`user add` and `user passwd`: from their third word on; `set bridge_pass`:
// the value) replaced by the mask, the words joined by one blank; any other
// line unchanged.
//
//   masked_command_line("user add alice s3cret")  -> "user add alice ********"
std::string masked_command_line(std::string_view line);

}  // namespace vantrel::console_cmd
