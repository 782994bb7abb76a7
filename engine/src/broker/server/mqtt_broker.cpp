/*
 * Builds a broker from a configuration and gives its owner access to the result. with_config()
 * collects everything in one State: it secures the storage directory, binds the listeners, then
 * creates storage, router, authentication and bridges, each step using what the ones before it
 * made. A failing step returns its error, and the State goes with it, closing the listeners bound
 * so far. The accessors at the end read that same State, and two of them answer according to its
 * finished flag.
 */
#include "broker/server/mqtt_broker.hpp"

#include "broker/auth_setup/create_auth_provider.hpp"
#include "broker/binding/bind_listeners.hpp"
#include "broker/bridge/bridge_manager.hpp"
#include "broker/server/broker_state.hpp"
#include "broker/server/log_target.hpp"
#include "broker/server/start_files.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <csignal>
#include <mutex>

namespace quenlo::broker::server {
namespace {

namespace asio = boost::asio;

// A peer that vanishes mid-write must fail that write, not end the process.
void ignore_sigpipe() {
    // The signal disposition belongs to the whole process, so further brokers leave it as it is,
    // even if the host program has changed it since the first one.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Reading and parsing the PEM files and building the context block: they run
// on the blocking pool, never on a worker thread.
asio::awaitable<Result<std::shared_ptr<const tls_acceptor::TlsServerConfig>>> prepare_tls(TlsSource source,
                                                                                         std::vector<std::string> alpn) {
    // The job owns both inputs, so the pool thread shares no data with the suspended coroutine.
    auto job = [source = std::move(source), alpn = std::move(alpn)] { return build_tls(source, alpn); };
    Result<std::shared_ptr<const tls_acceptor::TlsServerConfig>> built = co_await runtime::run_blocking(std::move(job));
    co_return built;
}

// Asks each socket for its endpoint, so a configured port 0 comes out as the port the system
// chose. The error_code overload does not throw; a listener whose endpoint cannot be read is left
// out, and the result can be shorter than the input.
std::vector<config::SocketAddress> addresses_of(const std::vector<asio::ip::tcp::acceptor>& listeners) {
    std::vector<config::SocketAddress> out;
    for (const auto& l : listeners) {
        boost::system::error_code ec;
        const auto endpoint = l.local_endpoint(ec);
        if (!ec) out.push_back(binding::from_endpoint(endpoint));
    }
    return out;
}

// Binds one optional kind; false (and a WARN "{}, {} disabled") when nothing bound.
bool bind_optional_kind(const asio::any_io_executor& ex, const std::vector<config::SocketAddress>& addresses,
                        std::string_view label, std::string_view disabled_name,
                        std::vector<asio::ip::tcp::acceptor>& out) {
    // The out list is assigned only on success. A disabled kind keeps its empty list, which later
    // yields an empty list of bound addresses.
    binding::BindOutcome bound = binding::bind_listeners(ex, addresses, label);
    if (bound.listeners.empty()) {
        QLOG_WARN(kTarget,
                  fmt::format("{}, {} disabled", binding::explain_bind_error(label, bound.failures), disabled_name));
        return false;
    }
    binding::warn_partial_binding(bound.failures, label);
    out = std::move(bound.listeners);
    return true;
}

// The retained messages a broker before this one could not write take the
// place of what this one's memory store holds (and its snapshot, at the next
// flush), or of the router's own set when there is no store; the file store
// keeps each of them as a publish would.
asio::awaitable<Result<void>> take_carried_retained(MqttBroker::State& st, const storage::RetainedMap& carried) {
    // The memory backend is asked for first because the next branch, which tests only for a store,
    // would match it as well.
    if (storage::MemoryBackend* memory = st.storage ? st.storage->memory() : nullptr) {
        memory->replace_retained(carried);
    } else if (st.storage) {
        for (const auto& [topic, message] : carried) {
            // The first failure ends the loop and makes with_config() fail; messages stored before
            // it are not taken back.
            if (auto stored = co_await st.storage->store_retained(topic, *message); !stored)
                co_return fail(stored.error());
        }
    } else {
        std::vector<storage::RetainedMessage> messages;
        messages.reserve(carried.size());
        // The map is const and shared with its owner, so the router gets copies and the map stays
        // whole.
        for (const auto& [topic, message] : carried) messages.push_back(*message);
        st.router->load_retained(std::move(messages));
    }
    QLOG_INFO(kTarget, fmt::format("Started with the {} retained messages the broker before this one could not write",
                                   carried.size()));
    co_return Result<void>{};
}

}  // namespace

MqttBroker::MqttBroker(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the header only declares State, and unique_ptr needs the complete type to
// delete it.
MqttBroker::~MqttBroker() = default;

// The configuration is taken by value, so the references into it stay valid across every co_await
// until it is moved into the State near the end.
asio::awaitable<Result<std::unique_ptr<MqttBroker>>> MqttBroker::with_config(config::BrokerConfig config,
                                                                            BrokerOptions options) {
    ignore_sigpipe();
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_unique<State>();
    st->options = std::move(options);

    // Checked before the directory or a port is touched, so a refused configuration holds neither.
    if (auto valid = config.validate(); !valid) co_return fail(valid.error());

    // The storage directory before any listener: a broker refused its
    // directory never listens. One that takes the retained set of the broker
    // before it over holds the directory through that one's snapshot.
    std::shared_ptr<storage::BrokerStorage> taken_over;
    // With persistence on, exactly one of taken_over and hold is set after this block; with it
    // off, neither is. The hold stays in this coroutine while the listeners are bound, and a
    // failure on the way destroys it.
    std::optional<storage::StorageHold> hold;
    if (config.storage_config.enable_persistence) {
        taken_over = storage::take_over_storage(config.storage_config, st->options.retained_handover);
        if (!taken_over) {
            const config::StorageConfig& storage_config = config.storage_config;
            // Capturing by reference is sound because the coroutine, which owns the configuration,
            // stays suspended until the job has finished.
            auto held = co_await runtime::run_blocking([&] { return storage::hold_storage_dir(storage_config); });
            if (!held) co_return fail(held.error());
            hold = std::move(*held);
        }
    }
    // The options live as long as the State. Clearing the offer, used or not, keeps this broker
    // from holding on to the former one's retained set through it.
    st->options.retained_handover = {};

    {
        binding::BindOutcome tcp = binding::bind_listeners(ex, config.bind_addresses, "TCP");
        if (tcp.listeners.empty()) co_return fail(MqttError::configuration(binding::explain_bind_error("TCP", tcp.failures)));
        binding::warn_partial_binding(tcp.failures, "TCP");
        st->tcp_listeners = std::move(tcp.listeners);
    }

    if (config.websocket_config) {
        // The server settings are filled in only when a listener was bound, so they are present
        // exactly when there is something to serve.
        if (bind_optional_kind(ex, config.websocket_config->bind_addresses, "WebSocket", "WebSocket", st->ws_listeners)) {
            websocket_server::WebSocketServerConfig ws;
            ws.path = config.websocket_config->path;
            ws.subprotocol = config.websocket_config->subprotocol;
            st->ws_server_config = std::move(ws);
        }
    }

    if (config.websocket_tls_config) {
        if (!config.tls_config) {
            co_return fail(MqttError::configuration("WebSocket TLS requires TLS configuration (cert/key)"));
        }
        // Named locals: g++ 12 destroys aggregate temporaries of a co_await twice.
        TlsSource source = tls_source(*config.tls_config);
        // A WebSocket connection opens with an HTTP/1.1 upgrade request, so this is the protocol
        // offered in the TLS handshake. The context is built before binding: bad certificate files
        // stop construction even if no address could have been bound.
        std::vector<std::string> alpn{"http/1.1"};
        auto tls = co_await prepare_tls(std::move(source), std::move(alpn));
        if (!tls) co_return fail(tls.error());
        if (bind_optional_kind(ex, config.websocket_tls_config->bind_addresses, "WebSocket TLS", "WebSocket TLS",
                               st->wss_listeners)) {
            st->wss_tls_acceptor = std::move(*tls);
            websocket_server::WebSocketServerConfig ws;
            ws.path = config.websocket_tls_config->path;
            ws.subprotocol = config.websocket_tls_config->subprotocol;
            st->wss_server_config = std::move(ws);
        }
    }

    if (config.tls_config) {
        // The same certificate source as for WebSocket over TLS, but a context of its own, since
        // the ALPN list is part of the context and differs.
        TlsSource source = tls_source(*config.tls_config);
        std::vector<std::string> alpn{"mqtt"};
        auto tls = co_await prepare_tls(std::move(source), std::move(alpn));
        if (!tls) co_return fail(tls.error());
        if (bind_optional_kind(ex, config.tls_config->bind_addresses, "TLS", "TLS", st->tls_listeners)) {
            st->tls_acceptor = std::move(*tls);
        }
    }

    if (config.quic_config) {
        co_return fail(MqttError::configuration(
            "broker quic transport is disabled at compile time; enable the `transport-quic` feature"));
    }

    if (config.cluster_listener_config) {
        const config::ClusterListenerConfig& cluster = *config.cluster_listener_config;
        if (auto valid = cluster.validate(); !valid) co_return fail(MqttError::configuration(valid.error()));
        if (cluster.transport == config::ClusterTransport::Quic) {
            co_return fail(MqttError::configuration(
                "cluster QUIC transport is disabled at compile time; enable the `transport-quic` feature"));
        }
        // An empty source means a cluster listener without TLS. Unlike the two TLS kinds above,
        // the addresses are bound first, so the certificate files are not read when the listener
        // is disabled.
        std::optional<TlsSource> source = cluster_tls_source(cluster);
        if (bind_optional_kind(ex, cluster.bind_addresses, "Cluster", "Cluster listener", st->cluster_listeners) &&
            source) {
            std::vector<std::string> alpn{"mqtt"};
            auto tls = co_await prepare_tls(std::move(*source), std::move(alpn));
            if (!tls) co_return fail(tls.error());
            st->cluster_tls_acceptor = std::move(*tls);
        }
    }

    if (taken_over) {
        st->storage = std::move(taken_over);
        // The set is the one before, carried messages included.
        st->options.retained_carried.reset();
        std::size_t count = 0;
        {
            // The set may still be in use by the broker before, which can be writing its final
            // snapshot, so it is counted under a lock. A shared lock is enough for reading, and
            // the block ends it before the log line is written.
            const auto& store = *st->storage->memory()->retained();
            std::shared_lock lock(store.mutex);
            count = store.map.size();
        }
        QLOG_INFO(kTarget,
                  fmt::format("Took over the {} retained messages of the broker before this one, with its snapshot", count));
    } else if (config.storage_config.enable_persistence) {
        // The hold moves into the storage, so the directory stays taken without a gap from before
        // the first bind onwards.
        auto storage = co_await storage::create_storage(config.storage_config, {}, std::move(hold));
        if (!storage) co_return fail(storage.error());
        st->storage = std::move(*storage);
    }
    // Without persistence the storage is null here, and no session expiry is created.
    st->router = router::create_router(config, st->storage);
    if (st->storage) st->session_expiry = std::make_shared<router::SessionExpiry>(st->router, st->session_holds);
    // This has to follow the router's creation: without a store the carried messages go straight
    // into it.
    if (st->options.retained_carried) {
        if (auto taken = co_await take_carried_retained(*st, *st->options.retained_carried); !taken)
            co_return fail(taken.error());
        // Lets go of the map now that its messages are stored or copied; the options would
        // otherwise keep it for the broker's lifetime.
        st->options.retained_carried.reset();
    }

    {
        auto auth = co_await auth_setup::create_auth_provider(config.auth_config);
        if (!auth) co_return fail(auth.error());
        st->auth_provider = std::move(*auth);
    }

    st->stats = stats::BrokerStats::create();
    // Explicit limits win over those computed from max_clients.
    st->monitor = std::make_shared<resource_monitor::ResourceMonitor>(
        st->options.resource_limits.value_or(resource_monitor::ResourceLimits::for_broker(config.max_clients)));

    if (!config.bridges.empty()) {
        QLOG_INFO(kTarget, fmt::format("Initializing {} bridge(s)", config.bridges.size()));
        // The thread comes before the bridges because each is added on its executor. A bridge that
        // cannot be added is logged and skipped, and the others and the broker go on. The router
        // learns of the manager only after the loop, when all additions have been tried.
        st->bridge_thread.emplace();
        st->bridges = std::make_shared<bridge::BridgeManager>(st->router, st->stats);
        for (const config::BridgeConfig& bridge : config.bridges) {
            QLOG_INFO(kTarget, fmt::format("Adding bridge '{}'", bridge.name));
            if (auto added = st->bridges->add_bridge(st->bridge_thread->executor(), bridge); !added)
                QLOG_ERROR(kTarget, fmt::format("Failed to add bridge '{}': {}", bridge.name, added.error().to_string()));
        }
        st->router->set_bridge_manager(st->bridges);
    }

    // Recorded after the last bind, so local_addresses() answers from this map and does not need
    // the acceptors.
    st->bound[ListenerKind::Tcp] = addresses_of(st->tcp_listeners);
    st->bound[ListenerKind::Tls] = addresses_of(st->tls_listeners);
    // Cluster addresses go under one of two kinds, depending on whether a TLS context was made.
    // The other kind has no entry at all.
    st->bound[st->cluster_tls_acceptor ? ListenerKind::ClusterTls : ListenerKind::Cluster] =
        addresses_of(st->cluster_listeners);
    st->bound[ListenerKind::WebSocket] = addresses_of(st->ws_listeners);
    st->bound[ListenerKind::WebSocketTls] = addresses_of(st->wss_listeners);

    // The configuration is moved away here, so nothing below may read the local one. Both watches
    // start out with a value, and a subscriber finds the current configuration and provider at
    // once.
    st->config = std::make_shared<const config::BrokerConfig>(std::move(config));
    st->config_watch.emplace(st->config);
    st->auth_watch.emplace(st->auth_provider);
    // The constructor is private, out of reach for make_unique, hence the plain new.
    co_return std::unique_ptr<MqttBroker>(new MqttBroker(std::move(st)));
}

std::optional<runtime::ShutdownSignal> MqttBroker::shutdown_sender() const {
    if (state_->finished.load()) return std::nullopt;
    return state_->shutdown;
}

runtime::Watch<bool>::Receiver MqttBroker::ready_receiver() const { return state_->ready.subscribe(); }

std::shared_ptr<stats::BrokerStats> MqttBroker::stats() const { return state_->stats; }

std::shared_ptr<const storage::RetainedMap> MqttBroker::unsaved_retained() const {
    // Before the run has finished the answer is null whatever the State holds, so an early null
    // says nothing about the snapshot.
    return state_->finished.load() ? state_->unsaved_retained : nullptr;
}

runtime::ShutdownSignal MqttBroker::stopped_serving() const { return state_->stopped_serving; }

storage::RetainedHandOver MqttBroker::retained_handover() const {
    return state_->storage ? state_->storage->retained_handover() : storage::RetainedHandOver{};
}

std::vector<bridge::BridgeReport> MqttBroker::bridge_reports() const {
    return state_->bridges ? state_->bridges->reports() : std::vector<bridge::BridgeReport>{};
}

void MqttBroker::attach_config_watcher(std::shared_ptr<hot_reload::ConfigWatcher> watcher) {
    state_->config_watcher = std::move(watcher);
}

ManualReloadTrigger MqttBroker::manual_reload_trigger() {
    // One queued request at most: a second one before the listener took the
    // first would read the same file.
    if (!state_->manual_reload_rx) state_->manual_reload_rx.emplace(ManualReload::create_receiver(1));
    return state_->manual_reload_rx->sender();
}

std::vector<config::SocketAddress> MqttBroker::local_addresses(ListenerKind kind) const {
    // Looked up with find because a kind may have no entry, and operator[] would insert one from a
    // const method.
    auto it = state_->bound.find(kind);
    return it == state_->bound.end() ? std::vector<config::SocketAddress>{} : it->second;
}

}  // namespace quenlo::broker::server
