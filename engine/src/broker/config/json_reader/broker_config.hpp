#pragma once
// The root of the engine configuration in JSON: BrokerConfig's 30 keys, every one
// of which may be left out (it then keeps BrokerConfig{}'s value), so {} and []
// both give the default record. The readers only read; BrokerConfig::validate
// judges the values afterwards.
//
// Callers:
//   - the configuration watcher and the configuration-change listener re-read the
//     engine configuration file as text: read_broker_config_json(text), or
//     broker_config_from_json_text(text) for the engine's configuration error
//     ("Configuration error: Invalid JSON config: <error at line L column C>");
//   - the application's loader of "broker.json" parses the file with
//     json::parse_document and hands the top-level object to
//     read_broker_config_json_value (errors without position; a key repeated in
//     the file keeps its last value).

#include <string_view>

#include "broker/config/broker_config.hpp"
#include "error/mqtt_error.hpp"
#include "json/record.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

const qj::RecordSpec<BrokerConfig>& broker_config_spec();

// The whole text: the record, then nothing but white space.
qj::ReadResult<BrokerConfig> read_broker_config_json(std::string_view text);
// The top-level object of a parsed document, taken over.
qj::ReadResult<BrokerConfig> read_broker_config_json_value(qj::Value&& top_level);

// The text path with its failure as the engine's configuration error.
Result<BrokerConfig> broker_config_from_json_text(std::string_view text);

}  // namespace quenlo::broker::config::json_reader
