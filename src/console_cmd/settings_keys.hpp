#pragma once
// The console's `get` and `set`: single fields of the settings by short key
// names (bind, port, ws, ..., bridge_sub, lang), plus four aliases (mqtt_port,
// websocket, require_auth, persist_retained) and the write-only bridge_pass.
//
//   get                 -> "Ключи: bind, port, ws, ..., bridge_sub, lang"
//   get port            -> "port = 1883"
//   set bind 0.0.0.0    -> "OK: bind = 0.0.0.0 (для применения: restart / save)"
//   set port 0          -> "Ошибка: Ожидается порт 1..65535"
//
// A change touches only the settings record passed in; it reaches the broker
// at its next start. The bridge password is never shown: `get` does not know
// it and `set`'s reply masks it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "console_cmd/console_outcome.hpp"

namespace vantrel::console_cmd {

// The 27 listed keys in their order (the line editor completes them).
std::span<const std::string_view> settings_keys();

ConsoleOutcome console_get(std::span<const std::string> args, const config::StandaloneBrokerConfig& settings);
ConsoleOutcome console_set(std::span<const std::string> args, config::StandaloneBrokerConfig& settings);

// "+1883", "080" -> the port; 0, 65536, "-1", "1 ", "" fail. The error text, or
// none after writing `port`.
std::optional<std::string> parse_port(std::string_view text, std::uint16_t& port);
// on/yes/true/1 and off/no/false/0, any letter case.
std::optional<std::string> parse_bool(std::string_view text, bool& value);

}  // namespace vantrel::console_cmd
