#pragma once
// A broker start of the settings, checked as far as it can be without
// starting anything: the road `--check` takes, and the one the daemon's
// restart takes before it stops the broker that runs.
//
//   auto config = checked_broker_config(settings, runtime_dir, state_dir);
//   if (!config) { /* start_check_text(config.error()) */ }
//
// First prepare_broker_config (the settings' check, the runtime directory and
// the derived password and ACL files: translate.hpp), then every other file
// the start reads (certificates, keys, CAs), read and judged as the start
// reads them (broker/server/start_files.hpp): a FIFO, a device or a file the
// TLS library refuses fails here. Settings that pass can still fail to start
// on what only the start meets, such as a port that another socket holds.
//
// The failure keeps its kind, so that `--check` prints an engine error in the
// engine error's form: the translation's text, or the engine's error.

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "broker/config/broker_config.hpp"
#include "config/settings.hpp"
#include "error/mqtt_error.hpp"

namespace vantrel::config {

using StartCheckError = std::variant<std::string, quenlo::MqttError>;

// The engine configuration a start of `settings` runs, with its derived files
// written; or why that start would fail.
std::expected<quenlo::broker::config::BrokerConfig, StartCheckError> checked_broker_config(
    const StandaloneBrokerConfig& settings, const std::filesystem::path& runtime_dir,
    const std::filesystem::path& state_dir);

// The failure as the operator reads it: the text, or the engine error's display text.
std::string start_check_text(const StartCheckError& error);

}  // namespace vantrel::config
