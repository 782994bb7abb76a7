#pragma once
// The configuration change listener: the half of hot reload that applies a
// configuration taken over to the running broker, as far as a running broker
// can take it. MqttBroker::run spawns it beside the watcher's task (see
// hot_reload/config_watcher.hpp) and awaits it at shutdown.
//
// It waits for three things at once, and when several are ready examines them
// in an order drawn at random at every wait, so none can starve another:
//
//   change event     Apply (the event is only the wake; current_config holds
//                    the configuration); fell behind: WARN "Config change
//                    listener lagged, skipped {} events", nothing applied;
//                    no watcher left: DEBUG "Config change channel closed", end
//   manual trigger   INFO "Manual config reload triggered", then the file is
//                    read (ERROR "Failed to read config file: {}"), validated
//                    (ERROR "Reloaded config is invalid, ignoring: {}"), made
//                    current_config, and applied; the watcher's hash and time
//                    are left alone. Once every trigger is gone the listener
//                    stops waiting for them (a closed channel is ready at
//                    every wait and must not mean a reload each time).
//   broker's stop    DEBUG "Config change listener shutting down", end
//
// Apply, with the configuration current_config holds when it starts:
//   1. warn_restart_required(applied, new): listeners and storage wait for a restart
//   2. resource limits from max_clients (the monitor's own limits otherwise fixed)
//   3. a new authentication provider; when it cannot be built: ERROR "Failed
//      to recreate auth provider, keeping old: {}", and 4 to 6 are skipped
//      (the limits of 2 stay; the next Apply compares with the same older
//      configuration and repeats its warnings)
//   4. the provider watch, INFO "Auth provider recreated from reloaded config"
//   5. the router's echo-suppression key and outbound rate, at once
//   6. the configuration watch and `applied`, INFO "Config watch updated for
//      new connections"
// Existing connections keep the configuration and provider they were given.
// Log target: quenlo::broker::server.
//
// Thread safety: one task owns the listener; it applies one configuration at
// a time and holds no lock while it applies.

#include "broker/hot_reload/config_watcher.hpp"
#include "broker/server/manual_reload.hpp"
#include "broker/server/watches.hpp"
#include "runtime/shutdown_signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>

namespace quenlo::broker::router {
class MessageRouter;
}
namespace quenlo::broker::resource_monitor {
class ResourceMonitor;
}

namespace quenlo::broker::server {

struct ConfigChangeListenerInputs {
    std::filesystem::path config_path;  // what a manual reload reads
    hot_reload::ChangeReceiver changes;
    runtime::ShutdownSignal shutdown;
    hot_reload::SharedConfig current_config;
    // Last applied; at first the configuration watch's value.
    std::shared_ptr<const config::BrokerConfig> applied_config;
    std::shared_ptr<resource_monitor::ResourceMonitor> monitor;
    AuthWatch auth_provider_watch;
    std::shared_ptr<router::MessageRouter> router;
    ConfigWatch config_watch;
    std::optional<ManualReloadReceiver> manual_reload_rx;
};

class ConfigChangeListener {
public:
    explicit ConfigChangeListener(ConfigChangeListenerInputs inputs);

    // One wait and what it leads to; false once the listener has ended.
    boost::asio::awaitable<bool> step();

    const std::shared_ptr<const config::BrokerConfig>& applied_config() const { return in_.applied_config; }
    bool waits_for_manual_reload() const { return in_.manual_reload_rx.has_value(); }

private:
    boost::asio::awaitable<void> manual_reload();
    boost::asio::awaitable<void> apply();

    ConfigChangeListenerInputs in_;
    std::minstd_rand rng_;
};

// The listener's task: step() until it ends.
boost::asio::awaitable<void> run_config_change_listener(ConfigChangeListenerInputs inputs);

}  // namespace quenlo::broker::server
