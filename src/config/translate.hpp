#pragma once
// The one road from the settings to a running broker: `prepare_broker_config`
// checks the settings (settings_check.hpp), makes sure the runtime directory is
// there and private (runtime_dir.hpp), writes the derived "passwords.txt" and
// "acl.txt" into it (derived_files.hpp) and returns the engine's configuration.
// When retained messages persist and the settings name no storage directory,
// the state directory (state_dir.hpp) is made sure of the same way.
//
//   auto cfg = prepare_broker_config(settings, default_runtime_dir(), default_state_dir(runtime));
//   if (!cfg) { /* cfg.error(): a Russian message for the operator */ }
//
// Warnings are logged (target "vantrel::config"), also when an error follows;
// the first error of the check then ends the call before anything is created
// or written.
// Skipped accounts are left out of both files. Called at every broker start
// and by `--check`; the settings are never changed.
//
// What the engine configuration gets (everything else keeps its default):
//   listeners   one IPv4 address each, 127.0.0.1 (LocalOnly) or 0.0.0.0, with
//               the listener's port: MQTT always; WebSocket, TLS and secure
//               WebSocket (which needs TLS) when switched on, path "/mqtt"
//   auth        anonymous mode (no files named, method None) when require_auth
//               is off and no account is enabled (a skipped account counts:
//               it is enabled, only refused); otherwise both
//               files, method Password, anonymous clients only without
//               require_auth. The login rate limiter stays on (engine default).
//   storage     memory backend with a retained-message snapshot, persistence
//               = persist_retained, under storage_dir or <state>/storage
//   bridge      one "vantrel_bridge" when enabled with a host and a topic

#include <expected>
#include <filesystem>
#include <string>

#include "broker/config/broker_config.hpp"
#include "config/settings.hpp"

namespace vantrel::config {

std::expected<quenlo::broker::config::BrokerConfig, std::string> prepare_broker_config(
    const StandaloneBrokerConfig& settings, const std::filesystem::path& runtime_dir,
    const std::filesystem::path& state_dir);

// The bridge record made from the settings, or none when the settings make no
// bridge (off, no host, or no topic).
std::optional<quenlo::broker::config::BridgeConfig> make_bridge_config(const BrokerBridgeSettings& bridge);

}  // namespace vantrel::config
