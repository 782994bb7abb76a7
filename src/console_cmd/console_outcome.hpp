#pragma once
// What one console command asks of its caller. The executor only edits the
// settings it is handed and reports the rest here: the reply lines, whether the
// command worked, whether the caller clears its output or counts a settings
// change, a language pack to install, and an action (start the broker, save ...)
// that the caller carries out and reports on itself.
//
// The flag combinations that occur (ok, clear, settings_changed, action):
//   answers                      true  false false None
//   errors, usage, unknown       false false false None
//   cls / clear                  true  true  false None
//   a change of settings/users   true  false true  None
//   reset                        true  false true  Reset
//   start, stop, restart, save, exit/quit, shutdown: true false false <action>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/lang_pack.hpp"

namespace vantrel::console_cmd {

enum class ConsoleAction : std::uint8_t { Start, Stop, Restart, Save, Reset, Exit, Shutdown, None };

// A language chosen with `lang <code or file>`: the argument as typed, which the
// caller stores as the settings' language, and the pack loaded from it.
struct NewLang {
    std::string argument;
    lang::LangPack pack;
};

struct ConsoleOutcome {
    std::vector<std::string> lines;
    std::optional<NewLang> new_lang;
    bool ok = true;
    bool clear = false;
    bool settings_changed = false;
    ConsoleAction action = ConsoleAction::None;
};

// One line holding `text`, ok false, nothing else.
ConsoleOutcome console_error_outcome(std::string text);
// One line holding `text`, ok true.
ConsoleOutcome console_answer(std::string text);
// One line holding `text`, ok true, settings changed.
ConsoleOutcome console_change(std::string text);

// Splits at "\n", dropping a "\r" just before it; a final "\n" adds no empty
// line and an empty text gives none: "a\r\nb\n" -> {"a", "b"}.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace vantrel::console_cmd
