#pragma once
// The terminal interface's entry: find the daemon (or start one), build the
// state, take the terminal, run the loop, give the terminal back.
//
//   run_tui(settings, "broker.json", runtime_dir, token_path, pack, settings.auto_start, /*attach=*/false);
//
// Leaving the interface never stops the daemon.
//
// Errors: "Фоновый демон Vantrel не найден (проверены {token path} и
// /run/vantrel/vantrel.sock)" under `attach` when no daemon answers (the terminal
// is not touched), and the terminal's own failures.

#include <expected>
#include <filesystem>
#include <string>

#include "config/settings.hpp"
#include "lang/lang_pack.hpp"

namespace vantrel::tui {

// Set (to anything but empty) in the environment, the cat stays away: scripted
// runs that read text off the screen must not find it covered.
inline constexpr const char* kNoCatVar = "VANTREL_TUI_NO_CAT";

std::expected<void, std::string> run_tui(config::StandaloneBrokerConfig settings, std::filesystem::path config_path,
                                         std::filesystem::path runtime_dir, std::filesystem::path socket_path,
                                         lang::LangPack lang, bool auto_start, bool attach);

}  // namespace vantrel::tui
