/*
 * Polls the file on a timer and replaces the shared configuration when a newer file holds
 * different, valid content. A tick passes through a chain of checks, from the cheap metadata look
 * to the load, hash comparison and validation, and leaves at the first that stops it, with the
 * running configuration untouched. Only after the last check are the configuration and its hash
 * stored and the event sent.
 */
#include "broker/hot_reload/config_watcher.hpp"

#include "broker/hot_reload/log_target.hpp"
#include "log/log.hpp"
#include "runtime/interval.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace quenlo::broker::hot_reload {
namespace {

namespace asio = boost::asio;

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would become a huge timestamp, so a clock before the epoch
    // gives 0.
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The path as the log lines show it: quoted, with quotes, backslashes and
// control characters escaped.
std::string debug_path(const std::filesystem::path& path) { return fmt::format("{:?}", path.native()); }

}  // namespace

// Members in a braced list are initialised from left to right, so the hash is taken from initial
// before the later element moves it away. Reordering the fields of WatchTarget would break this.
ConfigWatcher::ConfigWatcher(std::filesystem::path config_path, config::BrokerConfig initial,
                             std::chrono::steady_clock::duration period)
    : target_{std::move(config_path), std::make_shared<LastModified>(std::nullopt),
              std::make_shared<RwLocked<std::uint64_t>>(content_hash(initial)),
              std::make_shared<RwLocked<config::BrokerConfig>>(std::move(initial)),
              runtime::Broadcast<ConfigChangeEvent>(kChangeCapacity)},
      period_(period) {}

runtime::TaskHandle ConfigWatcher::start(const asio::any_io_executor& ex) {
    // The task gets a copy of the target, whose shared pointers lead to the same state the
    // watcher's accessors show.
    runtime::TaskHandle handle = runtime::spawn(ex, watch_config_file(watch_target(), period_));
    watch_handle_ = handle;
    return handle;
}

asio::awaitable<void> ConfigWatcher::start_monitoring() {
    QLOG_INFO(kTarget, "Starting configuration hot-reload system");
    if (auto modified = co_await read_modification_time(target_.config_path)) {
        co_await target_.last_modified->set(*modified);
    }
    start(co_await asio::this_coro::executor);
    QLOG_INFO(kTarget,
              fmt::format("Configuration hot-reload system started, monitoring: {}", debug_path(target_.config_path)));
}

// The target is taken by value so that it lives in the coroutine's own frame, and check_and_reload
// can borrow it across every await.
asio::awaitable<void> watch_config_file(WatchTarget target, std::chrono::steady_clock::duration period) {
    runtime::Interval every(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await every.tick();
        co_await check_and_reload(target);
    }
}

asio::awaitable<void> check_and_reload(WatchTarget& target) {
    auto changed = co_await check_file_changed(target.config_path, *target.last_modified);
    if (!changed) {
        QLOG_WARN(kTarget, fmt::format("Error checking configuration file: {}", changed.error().to_string()));
        co_return;
    }
    // From here on the new time is already recorded, so any early return below waits for another
    // modification before the file is read again.
    if (!*changed) co_return;
    QLOG_INFO(kTarget, fmt::format("Configuration file changed, reloading: {}", debug_path(target.config_path)));

    auto loaded = co_await load_config_file(target.config_path);
    if (!loaded) {
        QLOG_ERROR(kTarget, fmt::format("Failed to reload configuration: {}", loaded.error().to_string()));
        co_return;
    }
    // Computed before the configuration is moved into the shared state below.
    const std::uint64_t new_hash = content_hash(*loaded);
    const std::uint64_t old_hash = co_await target.last_hash->get();
    if (new_hash == old_hash) {
        QLOG_DEBUG(kTarget, "Configuration file changed but content hash unchanged");
        co_return;
    }
    // Comes after the hash comparison, so content equal to the running configuration is not
    // validated again.
    if (auto valid = loaded->validate(); !valid) {
        QLOG_ERROR(kTarget, fmt::format("Invalid configuration file, ignoring reload: {}", valid.error().to_string()));
        co_return;
    }

    // Stored before the event is sent, so a listener woken by it finds the new configuration.
    co_await target.current_config->set(std::move(*loaded));
    co_await target.last_hash->set(new_hash);

    ConfigChangeEvent event;
    event.config_path = target.config_path;
    event.timestamp = unix_seconds_now();
    event.old_hash = old_hash;
    event.new_hash = new_hash;
    // A result of 0 means nobody received the event. The take-over stands, and the success line
    // below is still logged.
    if (target.change_tx.send(std::move(event)) == 0) {
        QLOG_WARN(kTarget, "Failed to send config change notification: channel closed");
    }
    QLOG_INFO(kTarget, "Configuration successfully reloaded");
}

}  // namespace quenlo::broker::hot_reload
