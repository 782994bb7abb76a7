#pragma once
// The engine configuration in TOML. Every record is read by the same field
// tables as its JSON form (broker/config/json_reader), under TOML's rules for
// values (json/kinds.hpp): a table's keys in byte order, unknown keys skipped,
// absent keys taking BrokerConfig{}'s values, and the first error ending the
// read. The readers only read; BrokerConfig::validate judges the values.
//
//   read_broker_config_toml("max_clients = -1\n").error().to_string() ==
//       "TOML parse error at line 1, column 15\n"
//       "  |\n"
//       "1 | max_clients = -1\n"
//       "  |               ^^\n"
//       "invalid value: integer `-1`, expected usize\n"
//
// Callers re-read a configuration file whose name ends in "toml"; every other
// file is JSON.

#include <string_view>

#include "broker/config/broker_config.hpp"
#include "error/mqtt_error.hpp"
#include "toml/read_error.hpp"

namespace quenlo::broker::config::toml_reader {

// The whole text of a document; an error carries the text, so that it shows
// the line it points into.
toml::ReadResult<BrokerConfig> read_broker_config_toml(std::string_view text);

// The same, with its failure as the engine's configuration error
// ("Invalid TOML config: <the error's text>").
Result<BrokerConfig> broker_config_from_toml_text(std::string_view text);

}  // namespace quenlo::broker::config::toml_reader
