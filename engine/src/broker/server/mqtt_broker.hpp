#pragma once
// The broker server: one BrokerConfig turned into a running broker.
//
//   auto broker = co_await MqttBroker::with_config(config);   // validate, bind, prepare
//   if (!broker) ...;                                          // nothing of it survives
//   auto stop = (*broker)->shutdown_sender();                  // take before run()
//   auto ready = (*broker)->ready_receiver();
//   auto done = co_await (*broker)->run();                     // until stop->trigger()
//
// Construction, in order: validation; plain TCP listeners (the only kind whose
// failure to bind stops construction); WebSocket; WebSocket over TLS (needs
// tls_config); TLS; QUIC (refused); cluster; storage; router; authentication
// provider; statistics; resource monitor; bridges. A listener kind other than
// plain TCP that binds none of its addresses is disabled with a warning; bad
// TLS material stops construction.
//
// run(): purge expired storage, start the storage tasks, load the stored
// retained messages, start $SYS, the monitor's clean-up and one accept loop
// per listener, start hot reload (only with a watcher attached), mark ready,
// wait for the stop. Shutdown in two phases: the stop signal reaches every
// task and connection at once (v5 clients get DISCONNECT 0x8B from their
// handler, the bridges leave their remote brokers); run() waits for the
// accept loops, the change listener, the bridge tasks and connections, then
// for the storage tasks, 5 s in all, aborts what is left, then flushes the
// storage. Once the listeners and connections are gone, stopped_serving()
// fires: what is left of the run is the storage's. When the final flush
// cannot write the retained snapshot, the retained messages are kept for the
// owner (unsaved_retained), who may hand them to the next broker
// (BrokerOptions::retained_carried).
//
// The storage directory is taken (storage/storage_hold.hpp) before any
// listener is bound: a broker refused its directory never listens. A broker
// that keeps a retained snapshot offers it with its retained set to the next
// broker of the process (retained_handover, BrokerOptions::retained_handover):
// one that keeps its snapshot in the same directory takes both over at once,
// even while this one still writes its final snapshot.
// A broker destroyed without running stops its bridges too.
//
// The stop signal is latched: a stop sent before run(), during start-up or
// during a handshake is not lost.
//
// Hot reload is off unless an embedder (or a test) attaches a watcher before
// run(); the application attaches none:
//
//   auto watcher = std::make_shared<hot_reload::ConfigWatcher>(path, config);
//   (*broker)->attach_config_watcher(watcher);
//   auto reload = (*broker)->manual_reload_trigger();         // optional
//   co_await (*broker)->run();   // reload.try_send({}) re-reads the file now
//
// run() then starts the watcher's task (it runs until the runtime ends) and
// the configuration change listener (it ends with the broker), which applies
// every configuration taken over to the resource limits, the authentication
// provider, the router's settings and the configuration of new connections
// (broker/server/config_change_listener.hpp).
//
// Thread safety: shutdown_sender(), ready_receiver() and stats() may be used
// from any thread; attach_config_watcher() and manual_reload_trigger() by the
// broker's owner before run(); with_config() and run() run on the broker's
// runtime, run() once.

#include "broker/bridge/bridge_status.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/resource_monitor/resource_limits.hpp"
#include "broker/server/connection_context.hpp"
#include "broker/server/listener_kind.hpp"
#include "broker/server/manual_reload.hpp"
#include "broker/stats/broker_stats.hpp"
#include "broker/storage/retained_message.hpp"
#include "broker/storage/retained_handover.hpp"
#include "error/mqtt_error.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace quenlo::broker::hot_reload {
class ConfigWatcher;
}

namespace quenlo::broker::server {

// Settings no configuration file carries.
struct BrokerOptions {
    ServeConnection serve = client_handler_service();
    std::chrono::steady_clock::duration handshake_time_limit = std::chrono::seconds(10);
    std::chrono::steady_clock::duration shutdown_time_limit = std::chrono::seconds(5);
    std::chrono::steady_clock::duration sys_interval = std::chrono::seconds(10);
    // Admission and rate limits in place of the ones made from max_clients.
    // A configuration reload replaces them with the ones made from its
    // max_clients.
    std::optional<resource_monitor::ResourceLimits> resource_limits;
    // The retained messages of a broker stopped before this one that its final
    // snapshot could not hold (MqttBroker::unsaved_retained): this broker
    // starts with them in place of what its storage holds, and writes them at
    // its first flush, so that a restart on a full disk loses nothing.
    std::shared_ptr<const storage::RetainedMap> retained_carried;
    // The retained set and snapshot of a broker before this one
    // (MqttBroker::retained_handover): taken over in place of the stored ones
    // when this broker keeps its snapshot in the same directory; the carried
    // messages are then part of it already.
    storage::RetainedHandOver retained_handover;
};

class MqttBroker {
public:
    static boost::asio::awaitable<Result<std::unique_ptr<MqttBroker>>> with_config(config::BrokerConfig config,
                                                                                  BrokerOptions options = {});
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // The stop: trigger() it once (or any number of times) to stop the broker.
    // Nothing once run() has finished.
    std::optional<runtime::ShutdownSignal> shutdown_sender() const;
    // False until every accept loop has started.
    runtime::Watch<bool>::Receiver ready_receiver() const;
    std::shared_ptr<stats::BrokerStats> stats() const;
    // The configured bridges that were added, with their connection state.
    std::vector<bridge::BridgeReport> bridge_reports() const;
    // The addresses the listeners of a kind are bound to (port 0 resolved).
    std::vector<config::SocketAddress> local_addresses(ListenerKind kind) const;

    // Hot reload. The watcher follows an engine configuration file (JSON, or
    // TOML for the extension "toml"); run() takes it over, and a watcher
    // attached again replaces the one before.
    void attach_config_watcher(std::shared_ptr<hot_reload::ConfigWatcher> watcher);
    // A trigger of an immediate re-read of the watcher's file; further calls
    // give more triggers of the same channel. Used only when a watcher is
    // attached; a trigger taken after run() has started reaches nothing.
    ManualReloadTrigger manual_reload_trigger();

    boost::asio::awaitable<Result<void>> run();

    // Once run() has returned: the retained messages the broker held when the
    // write of its retained snapshot at the stop failed (run() then returns
    // that failure); null when it was written or there is no snapshot.
    std::shared_ptr<const storage::RetainedMap> unsaved_retained() const;

    // Fires once run() has let go of every listener and connection after the
    // stop (or ended without serving): the rest of the run writes the storage.
    runtime::ShutdownSignal stopped_serving() const;
    // This broker's retained set and snapshot (storage::RetainedHandOver),
    // for the broker started after it; empty without a retained snapshot.
    storage::RetainedHandOver retained_handover() const;

    struct State;

private:
    explicit MqttBroker(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quenlo::broker::server
