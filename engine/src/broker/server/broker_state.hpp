#pragma once
// What a constructed broker holds (mqtt_broker.cpp builds it, broker_run.cpp
// runs it). Included only by the broker's own .cpp files.

#include "broker/auth/auth_provider.hpp"
#include "broker/bridge/bridge_manager.hpp"
#include "broker/client_handler/lifecycle/delayed_wills.hpp"
#include "broker/hot_reload/config_watcher.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/router/message_router.hpp"
#include "broker/router/session_expiry.hpp"
#include "broker/server/accept_loop.hpp"
#include "broker/server/bridge_thread.hpp"
#include "broker/server/mqtt_broker.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/tls_acceptor/tls_server_config.hpp"
#include "broker/websocket_server/websocket_server_config.hpp"
#include "session/session_holds.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <map>

namespace quenlo::broker::server {

struct MqttBroker::State {
    BrokerOptions options;
    std::shared_ptr<const config::BrokerConfig> config;

    // Taken by run().
    std::vector<boost::asio::ip::tcp::acceptor> tcp_listeners, tls_listeners, cluster_listeners, ws_listeners,
        wss_listeners;
    std::shared_ptr<const tls_acceptor::TlsServerConfig> tls_acceptor, wss_tls_acceptor, cluster_tls_acceptor;
    std::optional<websocket_server::WebSocketServerConfig> ws_server_config, wss_server_config;
    std::map<ListenerKind, std::vector<config::SocketAddress>> bound;

    std::shared_ptr<storage::BrokerStorage> storage;
    std::shared_ptr<router::MessageRouter> router;
    std::shared_ptr<auth::AuthProvider> auth_provider;
    std::shared_ptr<stats::BrokerStats> stats;
    std::shared_ptr<resource_monitor::ResourceMonitor> monitor;
    // Bridges run from construction on, on a thread of their own (made
    // before the manager, so that it outlives the bridges); the router holds
    // the manager weakly.
    std::optional<BridgeThread> bridge_thread;
    std::shared_ptr<bridge::BridgeManager> bridges;
    std::shared_ptr<ConnectionTracker> connections = std::make_shared<ConnectionTracker>();
    // Wills waiting for their delay, of this broker's clients only.
    std::shared_ptr<client_handler::lifecycle::DelayedWills> delayed_wills =
        std::make_shared<client_handler::lifecycle::DelayedWills>();
    // Which connection holds each client's session, and when the sessions
    // of clients that left end (made with the storage).
    std::shared_ptr<session::SessionHolds> session_holds = std::make_shared<session::SessionHolds>();
    std::shared_ptr<router::SessionExpiry> session_expiry;
    // What this broker's connections share of their outbound channels: the
    // budget of their bytes and the hold over their QoS 1 and 2 backlog.
    std::shared_ptr<runtime::ByteBudget> channel_budget =
        std::make_shared<runtime::ByteBudget>(client_handler::kAllChannelsBytes);
    std::shared_ptr<client_handler::BacklogHold> backlog_hold = client_handler::make_backlog_hold();

    std::optional<ConfigWatch> config_watch;  // set once construction has succeeded
    std::optional<AuthWatch> auth_watch;
    // Hot reload, attached before run() and taken by it.
    std::shared_ptr<hot_reload::ConfigWatcher> config_watcher;
    std::optional<ManualReloadReceiver> manual_reload_rx;
    runtime::ShutdownSignal shutdown;
    // Fired by run() once no listener or connection is left: before the final
    // flush, or on the way out of a run that ended early.
    runtime::ShutdownSignal stopped_serving;
    runtime::Watch<bool> ready{false};
    std::atomic<bool> ran{false};
    std::atomic<bool> finished{false};
    // Set by run() before `finished`.
    std::shared_ptr<const storage::RetainedMap> unsaved_retained;
};

}  // namespace quenlo::broker::server
