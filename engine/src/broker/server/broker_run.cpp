// MqttBroker::run: start-up, the wait for the stop, and the two-phase shutdown.
#include "broker/server/mqtt_broker.hpp"

#include "broker/resource_monitor/cleanup_task.hpp"
#include "broker/server/broker_state.hpp"
#include "broker/server/config_change_listener.hpp"
#include "broker/server/log_target.hpp"
#include "broker/server/memory_release.hpp"
#include "broker/server/storage_tasks.hpp"
#include "broker/server/stored_sessions.hpp"
#include "broker/storage/retained_snapshot.hpp"
#include "broker/sys_topics/sys_topics.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace quenlo::broker::server {
namespace {

namespace asio = boost::asio;

// The file backend's stored retained messages into the router. The memory
// backend's retained set is the router's own view already. "$" topics do not
// match "#", so stored $SYS messages stay out; expired ones are left out too.
asio::awaitable<Result<void>> load_retained(MqttBroker::State& st) {
    if (!st.storage) co_return Result<void>{};
    if (!st.storage->is_memory()) {
        std::string filter = "#";
        auto pairs = co_await st.storage->get_retained_messages(std::move(filter));
        if (!pairs) co_return fail(pairs.error());
        std::vector<storage::RetainedMessage> messages;
        messages.reserve(pairs->size());
        for (auto& [topic, message] : *pairs) messages.push_back(std::move(message));
        st.router->load_retained(std::move(messages));
    }
    QLOG_DEBUG("quenlo::broker::router",
               fmt::format("Loaded {} retained messages from storage", st.router->retained_count()));
    co_return Result<void>{};
}

// After a final flush that failed: the retained set of a memory store whose
// snapshot it could not write. A file store has written its retained
// messages one by one as they came.
std::shared_ptr<const storage::RetainedMap> retained_left_unwritten(const storage::BrokerStorage& storage) {
    const storage::MemoryBackend* memory = storage.memory();
    if (!memory || !memory->snapshot()) return nullptr;
    const storage::SnapshotState snapshot = memory->snapshot()->state();
    if (snapshot.generation == snapshot.persisted_generation) return nullptr;
    std::shared_lock lock(memory->retained()->mutex);
    return std::make_shared<const storage::RetainedMap>(memory->retained()->map);
}

}  // namespace

asio::awaitable<Result<void>> MqttBroker::run() {
    QLOG_INFO(kTarget, "Starting MQTT broker");
    State& st = *state_;
    if (st.ran.exchange(true) || st.tcp_listeners.empty()) {
        co_return fail(MqttError::invalid_state("Broker already running"));
    }
    // Whichever way the run ends, it has stopped serving by then.
    struct StoppedServing {
        runtime::ShutdownSignal signal;
        ~StoppedServing() { signal.trigger(); }
    } const stopped_serving{st.stopped_serving};
    auto ex = co_await asio::this_coro::executor;
    auto tcp_listeners = std::move(st.tcp_listeners);
    auto tls_listeners = std::move(st.tls_listeners);
    auto cluster_listeners = std::move(st.cluster_listeners);
    auto ws_listeners = std::move(st.ws_listeners);
    auto wss_listeners = std::move(st.wss_listeners);
    st.tcp_listeners.clear();
    // The listeners' accept loops run on a thread of their own: on a worker,
    // every wake of an accept loop waited behind the handlers queued there,
    // and under a crowd of new clients the kernel's accept queue stayed full.
    // Declared before the task group: the accept tasks' handles refer to its
    // context, so it must outlive them.
    runtime::Runtime acceptor(1);
    runtime::TaskGroup tasks;
    // Apart: they hold no listener or connection, and a flush may be waiting
    // for a long write of the retained snapshot, which must not hold up the
    // end of serving.
    runtime::TaskGroup storage_tasks;

    if (st.storage) {
        if (auto removed = co_await st.storage->cleanup_expired(); !removed) {
            st.finished = true;
            co_return fail(removed.error());
        }
        storage_tasks.add(spawn_storage_cleanup(ex, storage_cleanup_period(st.config->storage_config.cleanup_interval),
                                                st.shutdown, st.storage, st.router, st.session_holds));
        storage_tasks.add(spawn_session_expiry(ex, st.shutdown, st.session_expiry));
        const auto flush_period =
            st.config->storage_config.persist_retained_only ? std::chrono::seconds(600) : std::chrono::seconds(5);
        storage_tasks.add(spawn_storage_flush(ex, flush_period, st.shutdown, st.storage));
    }
    if (st.storage) {
        if (auto subscribed = co_await subscribe_stored_sessions(*st.storage, *st.router, *st.auth_watch->get(),
                                                                *st.session_expiry);
            !subscribed) {
            st.shutdown.trigger();
            st.finished = true;
            co_return fail(subscribed.error());
        }
    }
    if (auto loaded = co_await load_retained(st); !loaded) {
        st.shutdown.trigger();  // the storage tasks already started end with it
        st.finished = true;
        co_return fail(loaded.error());
    }

    runtime::TaskHandle sys_task = sys_topics::SysTopicsProvider(st.router, st.stats, st.options.sys_interval).start(ex);
    QLOG_INFO(kTarget, "Router initialized, starting resource monitor cleanup task");
    tasks.add(resource_monitor::spawn_cleanup(ex, st.monitor, st.shutdown));
    fix_heap_thresholds();
    tasks.add(
        spawn_memory_release(ex, std::chrono::milliseconds(500), st.shutdown, st.connections, st.stats, st.router));

    AcceptContext context{st.config_watch->subscribe(),
                          st.router,
                          st.auth_watch->subscribe(),
                          st.storage,
                          st.stats,
                          st.monitor,
                          st.shutdown,
                          st.options.serve,
                          st.connections,
                          st.options.handshake_time_limit,
                          st.delayed_wills,
                          st.session_holds,
                          st.session_expiry,
                          st.channel_budget,
                          st.backlog_hold};
    asio::io_context& accept_context = acceptor.context();
    spawn_accept_tasks(accept_context, ex, std::move(tcp_listeners), ListenerKind::Tcp, plain_handshake(), context,
                       tasks);
    if (st.tls_acceptor) {
        spawn_accept_tasks(accept_context, ex, std::move(tls_listeners), ListenerKind::Tls,
                           tls_handshake(st.tls_acceptor, "TLS handshake failed"), context, tasks);
    }
    if (st.cluster_tls_acceptor) {
        spawn_accept_tasks(accept_context, ex, std::move(cluster_listeners), ListenerKind::ClusterTls,
                           tls_handshake(st.cluster_tls_acceptor, "Cluster TLS handshake failed"), context, tasks);
    } else {
        spawn_accept_tasks(accept_context, ex, std::move(cluster_listeners), ListenerKind::Cluster, plain_handshake(),
                           context, tasks);
    }
    if (st.ws_server_config) {
        spawn_accept_tasks(accept_context, ex, std::move(ws_listeners), ListenerKind::WebSocket,
                           websocket_handshake(*st.ws_server_config), context, tasks);
    }
    if (st.wss_server_config && st.wss_tls_acceptor) {
        spawn_accept_tasks(accept_context, ex, std::move(wss_listeners), ListenerKind::WebSocketTls,
                           websocket_tls_handshake(st.wss_tls_acceptor, *st.wss_server_config), context, tasks);
    }

    // Hot reload, when a watcher was attached: its task first, then the
    // listener, which joins the tasks awaited at shutdown. The watch task is
    // not among them: nothing stops it before the runtime ends.
    std::shared_ptr<hot_reload::ConfigWatcher> watcher = std::exchange(st.config_watcher, nullptr);
    std::optional<ManualReloadReceiver> manual_reload_rx = std::exchange(st.manual_reload_rx, std::nullopt);
    if (watcher) {
        co_await watcher->start_monitoring();
        ConfigChangeListenerInputs listener{watcher->config_path(),
                                            watcher->subscribe(),
                                            st.shutdown,
                                            watcher->current_config(),
                                            st.config_watch->get(),
                                            st.monitor,
                                            *st.auth_watch,
                                            st.router,
                                            *st.config_watch,
                                            std::move(manual_reload_rx)};
        tasks.add(runtime::spawn(ex, run_config_change_listener(std::move(listener))));
        watcher.reset();
    }

    QLOG_INFO(kTarget, "Broker ready - accepting connections");
    st.ready.set(true);

    co_await st.shutdown.wait();
    QLOG_INFO(kTarget, "Broker shutting down");
    sys_task.abort();
    if (st.bridges) {
        st.bridges->stop_all();
        for (auto& task : st.bridges->tasks()) tasks.add(std::move(task));
    }

    // Every task and connection saw the same latched stop; give them one
    // deadline together, then abort whatever is still running.
    const auto deadline = std::chrono::steady_clock::now() + st.options.shutdown_time_limit;
    const bool tasks_done = co_await tasks.join_all(st.options.shutdown_time_limit);
    const bool connections_done = co_await st.connections->wait_idle(deadline);
    if (!tasks_done) tasks.abort_all();
    if (!connections_done) st.connections->abort_all();
    st.stopped_serving.trigger();
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (!co_await storage_tasks.join_all(left)) storage_tasks.abort_all();

    Result<void> result;
    if (st.storage) {
        if (auto flushed = co_await st.storage->shutdown(); !flushed) {
            result = fail(flushed.error());
            st.unsaved_retained = retained_left_unwritten(*st.storage);
        }
    }
    st.finished = true;
    co_return result;
}

}  // namespace quenlo::broker::server
