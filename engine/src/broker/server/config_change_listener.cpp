/*
 * Applies configuration changes to a running broker, one at a time. A loop calls step() until it
 * returns false; each step waits for a change event, a manual reload request or the shutdown
 * signal, then handles at most one of them. Both kinds of reload end in apply(), which reads the
 * shared current configuration and hands it to the monitor, the auth watch, the router and the
 * config watch. A manual reload first replaces that shared configuration from the file.
 */
#include "broker/server/config_change_listener.hpp"

#include "broker/auth_setup/create_auth_provider.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/router/message_router.hpp"
#include "broker/server/log_target.hpp"
#include "broker/server/restart_required.hpp"
#include "log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quenlo::broker::server {
namespace {

namespace asio = boost::asio;

enum class Branch { Change, Manual, Shutdown };

}  // namespace

ConfigChangeListener::ConfigChangeListener(ConfigChangeListenerInputs inputs)
    : in_(std::move(inputs)), rng_(std::random_device{}()) {}

asio::awaitable<bool> ConfigChangeListener::step() {
    using namespace asio::experimental::awaitable_operators;
    // Every wait here takes nothing, so the losers of the race lose nothing;
    // what is ready is taken below.
    if (in_.manual_reload_rx) {
        co_await (in_.changes.wait_ready() || in_.shutdown.wait() || in_.manual_reload_rx->wait_ready());
    } else {
        // Without a receiver, or once its channel has closed and step() has dropped it, two
        // sources remain to wait for.
        co_await (in_.changes.wait_ready() || in_.shutdown.wait());
    }

    // Several sources may be ready at once and the first one taken ends the step, so a fixed order
    // would let a busy source starve those behind it. With the order Manual, Shutdown, Change and
    // no request pending, a triggered shutdown wins over a waiting change.
    std::array<Branch, 3> order{Branch::Change, Branch::Manual, Branch::Shutdown};
    std::ranges::shuffle(order, rng_);
    for (const Branch branch : order) {
        switch (branch) {
            case Branch::Change: {
                auto got = in_.changes.try_recv();
                // The event only says that something changed: apply() reads the configuration
                // itself, so it gets the newest one even when several events are queued.
                if (got) {
                    co_await apply();
                    co_return true;
                }
                if (got.error().kind == runtime::BroadcastError::Kind::Lagged) {
                    QLOG_WARN(kTarget, fmt::format("Config change listener lagged, skipped {} events", got.error().missed));
                    co_return true;
                }
                if (got.error().kind == runtime::BroadcastError::Kind::Closed) {
                    QLOG_DEBUG(kTarget, "Config change channel closed");
                    co_return false;
                }
                break;
            }
            case Branch::Manual: {
                if (!in_.manual_reload_rx) break;
                auto got = in_.manual_reload_rx->try_receive();
                if (got) {
                    QLOG_INFO(kTarget, "Manual config reload triggered");
                    co_await manual_reload();
                    co_return true;
                }
                if (got.error() == runtime::TryReceiveError::Closed) {
                    // A closed channel would report Closed again on every try; dropping the
                    // receiver ends that, while changes and shutdown are still served.
                    in_.manual_reload_rx.reset();
                    co_return true;
                }
                break;
            }
            case Branch::Shutdown:
                if (in_.shutdown.is_triggered()) {
                    QLOG_DEBUG(kTarget, "Config change listener shutting down");
                    co_return false;
                }
                break;
        }
    }
    co_return true;  // woken with nothing to take: wait again
}

asio::awaitable<void> ConfigChangeListener::manual_reload() {
    auto loaded = co_await hot_reload::load_config_file(in_.config_path);
    if (!loaded) {
        QLOG_ERROR(kTarget, fmt::format("Failed to read config file: {}", loaded.error().to_string()));
        co_return;
    }
    if (auto valid = loaded->validate(); !valid) {
        QLOG_ERROR(kTarget, fmt::format("Reloaded config is invalid, ignoring: {}", valid.error().to_string()));
        co_return;
    }
    // Reached only with a file that was read and validated, so a bad one leaves the shared
    // configuration alone. It must be set before apply(), which reads it back from there.
    co_await in_.current_config->set(std::move(*loaded));
    co_await apply();
}

asio::awaitable<void> ConfigChangeListener::apply() {
    // A copy: the watcher may replace current_config while this one is applied.
    config::BrokerConfig updated = co_await in_.current_config->get();
    // Compares with the last configuration applied in full, so this must come before
    // applied_config is replaced below.
    warn_restart_required(*in_.applied_config, updated);
    in_.monitor->update_limits(resource_monitor::ResourceLimits::for_broker(updated.max_clients));

    auto provider = co_await auth_setup::create_auth_provider(updated.auth_config);
    if (!provider) {
        QLOG_ERROR(kTarget, fmt::format("Failed to recreate auth provider, keeping old: {}", provider.error().to_string()));
        co_return;
    }
    in_.auth_provider_watch.set(std::move(*provider));
    QLOG_INFO(kTarget, "Auth provider recreated from reloaded config");

    // Needs `updated` whole, so it runs before the move into the shared object.
    in_.router->apply_config(updated);

    auto applied = std::make_shared<const config::BrokerConfig>(std::move(updated));
    in_.config_watch.set(applied);
    in_.applied_config = std::move(applied);
    QLOG_INFO(kTarget, "Config watch updated for new connections");
}

asio::awaitable<void> run_config_change_listener(ConfigChangeListenerInputs inputs) {
    ConfigChangeListener listener(std::move(inputs));
    while (co_await listener.step()) {
    }
}

}  // namespace quenlo::broker::server
