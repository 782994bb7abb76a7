#pragma once
// Hot reload of one engine configuration file: the watcher and its watch task.
//
//   auto watcher = std::make_shared<ConfigWatcher>("/etc/vantrel/engine.json", running_config);
//   broker.attach_config_watcher(watcher);  // run() starts the watch and the change listener
//
// Every `period` (5 s; the first tick at once, ticks missed while busy
// skipped) the watch task takes the change test of config_file.hpp, and for a
// later modification time:
//
//   INFO  "Configuration file changed, reloading: \"<path>\""
//   load        fails     ERROR "Failed to reload configuration: {}"
//   hash == last_hash     DEBUG "Configuration file changed but content hash unchanged"
//   validate    fails     ERROR "Invalid configuration file, ignoring reload: {}"
//   current_config := new, last_hash := its hash, ConfigChangeEvent sent
//   (nobody listening: WARN "Failed to send config change notification: channel closed")
//   INFO  "Configuration successfully reloaded"
//
// and for a failed change test WARN "Error checking configuration file: {}",
// at every tick until the file is back. Nothing ends the task.
//
// The hash is the parsed configuration's (config::content_hash), not the
// file's: re-saving with other layout, key order or explicit defaults is no
// change, and a rejected file leaves last_hash alone, so its corrected
// version is compared with the last configuration taken over.
//
// Initial state: current_config is the configuration given at construction
// (the one the broker runs) and last_hash its hash, so the file saved again
// unchanged after start is not a change; last_modified is empty until the
// first look. The broadcast keeps 16 events per receiver: the listener
// applies as it receives, and one that falls behind loses only wakes, as it
// always applies the current configuration.
//
// Life: the task holds its own path, its own references to the shared state
// and its own sender, so it outlives the watcher and its handle and ends only
// with the runtime; the broker's stop does not reach it.
//
// Thread safety: start() and start_monitoring() once, from one task;
// subscribe() and the shared state (each behind its own lock) from anywhere.

#include "broker/config/broker_config.hpp"
#include "broker/config/compact_json.hpp"
#include "broker/hot_reload/config_change_event.hpp"
#include "broker/hot_reload/config_file.hpp"
#include "broker/hot_reload/rw_locked.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace quenlo::broker::hot_reload {

using config::content_hash;

using SharedConfig = std::shared_ptr<RwLocked<config::BrokerConfig>>;
using ChangeReceiver = runtime::Broadcast<ConfigChangeEvent>::Receiver;

// What the watch task holds: its own copy of the path, its own references to
// the watcher's shared state and its own sender of the change broadcast.
struct WatchTarget {
    std::filesystem::path config_path;
    std::shared_ptr<LastModified> last_modified;
    std::shared_ptr<RwLocked<std::uint64_t>> last_hash;
    SharedConfig current_config;
    runtime::Broadcast<ConfigChangeEvent> change_tx;
};

class ConfigWatcher {
public:
    static constexpr std::size_t kChangeCapacity = 16;

    ConfigWatcher(std::filesystem::path config_path, config::BrokerConfig initial,
                  std::chrono::steady_clock::duration period = std::chrono::seconds(5));

    const std::filesystem::path& config_path() const { return target_.config_path; }
    // The last configuration taken over, by the watch task or a manual reload.
    const SharedConfig& current_config() const { return target_.current_config; }
    const std::shared_ptr<LastModified>& last_modified() const { return target_.last_modified; }
    const std::shared_ptr<RwLocked<std::uint64_t>>& last_hash() const { return target_.last_hash; }
    std::chrono::steady_clock::duration period() const { return period_; }

    // What start() hands to the watch task: a copy of the path, the shared
    // state and one more sender.
    WatchTarget watch_target() const { return target_; }

    // Sees the events sent from now on.
    ChangeReceiver subscribe() const { return target_.change_tx.subscribe(); }

    // Spawns the watch task on `ex` and keeps its handle; a task started
    // before is detached, not stopped.
    runtime::TaskHandle start(const boost::asio::any_io_executor& ex);

    // The start as the broker's run performs it, on the caller's executor:
    // INFO "Starting configuration hot-reload system", the file's current
    // modification time recorded (a failure ignored: the first look records
    // it instead), start(), INFO "Configuration hot-reload system started,
    // monitoring: \"<path>\"". Recording first keeps the task's first look,
    // due at once, from taking the file the broker runs for a change.
    boost::asio::awaitable<void> start_monitoring();

private:
    WatchTarget target_;
    std::chrono::steady_clock::duration period_;
    std::optional<runtime::TaskHandle> watch_handle_;
};

// The watch task: one check_and_reload per tick, for ever.
boost::asio::awaitable<void> watch_config_file(WatchTarget target, std::chrono::steady_clock::duration period);

// One tick's work: the change test, then for a changed file the load, the
// hash comparison, the validation, the take-over and the event.
boost::asio::awaitable<void> check_and_reload(WatchTarget& target);

}  // namespace quenlo::broker::hot_reload
