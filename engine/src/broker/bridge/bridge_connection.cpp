// BridgeConnection: construction, start and stop, the bridge task's loop and
// the watch of one connection.
#include "broker/bridge/bridge_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "broker/bridge/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace asio = boost::asio;
// A drop is noticed at the next tick, so up to about a second late; the sender's progress check
// runs at the same pace.
constexpr auto kWatchPeriod = std::chrono::seconds(1);

}  // namespace

// Validation comes first, so a refused configuration builds no client, queue or sender and comes
// back as an error value.
BridgeResult<std::shared_ptr<BridgeConnection>> BridgeConnection::create(config::BridgeConfig config,
                                                                         std::shared_ptr<router::MessageRouter> router,
                                                                         asio::any_io_executor executor,
                                                                         std::shared_ptr<stats::BrokerStats> stats) {
    if (auto valid = config.validate(); !valid) return fail(BridgeError::configuration(valid.error().to_string()));
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<BridgeConnection> bridge(
        new BridgeConnection(std::move(config), std::move(router), std::move(executor), std::move(stats)));
    // A weak pointer to the bridge, as receive() takes, can only be made once a shared_ptr owns
    // the object; inside the constructor it would be empty.
    bridge->receive_on_reader();
    return bridge;
}

// Members are built in the order the header declares them. config_ comes first, because the later
// initialisers read it after the parameter has been moved from; client_ and pending_ must exist
// before sender_.
BridgeConnection::BridgeConnection(config::BridgeConfig config, std::shared_ptr<router::MessageRouter> router,
                                   asio::any_io_executor executor, std::shared_ptr<stats::BrokerStats> stats)
    : config_(std::move(config)),
      inbound_(inbound_routes(config_.topics)),
      echoes_expected_(config_.protocol_version == config::BridgeProtocolVersion::mqttv311 && !config_.try_private),
      mark_(config_),
      client_(std::make_shared<client::MqttClient>(config_.client_id)),
      router_(std::move(router)),
      executor_(std::move(executor)),
      stats_(std::move(stats)),
      pending_(std::make_shared<PendingQueue>(config_.name)),
      sender_(std::make_unique<OutboundSender>(config_.name, client_, pending_,
                                               SentCounters{messages_sent_, bytes_sent_})),
      echoes_(config_.loop_prevention_ttl, config_.loop_prevention_cache_size) {}

// Gives back this bridge's place in bridges_connected if it is still counted; after run() has
// cleared the connection, the second step changes nothing.
BridgeConnection::~BridgeConnection() {
    stop();
    std::lock_guard lock(status_mutex_);
    set_connected_locked(false);
}

// Only raises the flag. run() tests it before its first connection, so start() has to come first
// or run() ends at once.
void BridgeConnection::start() {
    if (running_.load()) return;
    running_.store(true);
    QLOG_INFO(kConnectionTarget, fmt::format("Starting bridge '{}'", config_.name));
}

// The flag falls before the signal fires: run() wakes on the signal and disconnects the client
// only if it then reads running_ as false.
void BridgeConnection::stop() {
    running_.store(false);
    stop_.trigger();
    stop_health_check();
}

// The caller holds status_mutex_. The shared count moves only when the flag flips, so clearing
// twice subtracts once.
void BridgeConnection::set_connected_locked(bool connected) {
    if (connected) status_.connected_since = std::chrono::steady_clock::now();
    else status_.connected_since.reset();
    if (status_.connected == connected) return;
    status_.connected = connected;
    if (stats_) {
        if (connected) stats_->bridges_connected.fetch_add(1);
        else stats_->bridges_connected.fetch_sub(1);
    }
}

bool BridgeConnection::is_connected() const { return client_->is_connected(); }

BridgeReport BridgeConnection::report() const {
    BridgeReport r;
    r.name = config_.name;
    r.remote_address = config_.remote_address;
    {
        std::lock_guard lock(status_mutex_);
        r.status = status_;
    }
    // Each counter is read by itself, so the report is not one instant's snapshot while messages
    // are moving.
    r.messages_sent = messages_sent_.load();
    r.messages_received = messages_received_.load();
    r.bytes_sent = bytes_sent_.load();
    r.bytes_received = bytes_received_.load();
    r.pending = pending_->size() + sender_->waiting();
    return r;
}

asio::awaitable<BridgeResult<void>> BridgeConnection::run() {
    using namespace asio::experimental::awaitable_operators;
    // Keeps the bridge alive across the waits below, even if the caller lets go of its pointer.
    auto self = shared_from_this();
    // The sender ends with the bridge's stop, holding the bridge until then.
    runtime::spawn(executor_, [](std::shared_ptr<BridgeConnection> bridge) -> asio::awaitable<void> {
        co_await bridge->sender_->run(bridge->stop_);
    }(self));
    while (running_.load()) {
        // Whichever side finishes first cancels the other: index 0 is the stop signal, index 1 the
        // connection's end. A success there means a drop and goes round again; an error ends the
        // loop.
        auto outcome = co_await (stop_.wait() || run_connection());
        if (outcome.index() == 0) {
            QLOG_INFO(kConnectionTarget, fmt::format("Bridge '{}' received shutdown signal", config_.name));
            break;
        }
        const auto& ended = std::get<1>(outcome);
        if (!ended) {
            if (running_.load())
                QLOG_ERROR(kConnectionTarget,
                           fmt::format("Bridge '{}' connection failed: {}", config_.name, ended.error().to_string()));
            break;
        }
    }
    // A stopped bridge leaves its remote broker; one that gave up has no
    // connection left.
    if (!running_.load()) (void)co_await client_->disconnect();
    clear_connection();
    co_return BridgeResult<void>{};
}

void BridgeConnection::clear_connection() {
    stop_health_check();
    std::lock_guard lock(status_mutex_);
    active_broker_.reset();
    set_connected_locked(false);
}

// Returns an error only when connect_with_backoff() gives up. A lost connection returns success,
// which makes run() call this again and reconnect.
asio::awaitable<BridgeResult<void>> BridgeConnection::run_connection() {
    if (!client_->is_connected()) {
        auto reached = co_await connect_with_backoff();
        if (!reached) co_return fail(reached.error());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kWatchPeriod);
        co_await timer.async_wait(asio::use_awaitable);
        sender_->check_progress(std::chrono::steady_clock::now());
        if (client_->is_connected()) {
            if (running_.load()) continue;
            co_return BridgeResult<void>{};
        }
        QLOG_WARN(kConnectionTarget, fmt::format("Bridge '{}' disconnected from remote broker", config_.name));
        // Copied in its own scope because clear_connection() below takes the same mutex, which is
        // not recursive.
        std::optional<std::string> address;
        {
            std::lock_guard lock(status_mutex_);
            address = status_.current_broker;
        }
        tell_lost_connection(address.value_or(config_.remote_address), std::nullopt);
        clear_connection();
        co_return BridgeResult<void>{};
    }
}

void BridgeConnection::tell_cause(log::Level level, std::string line) {
    if (!causes_.should_log(line, std::chrono::steady_clock::now())) return;
    QLOG_AT(level, kConnectionTarget, std::move(line));
}

// The client's own record of the end wins over `otherwise`. With neither, as when run_connection()
// passes nullopt and the client has no record, nothing is logged.
void BridgeConnection::tell_lost_connection(const std::string& where, const std::optional<BridgeError>& otherwise) {
    std::string cause;
    if (auto end = client_->last_connection_end()) {
        cause = connection_end_cause(end->error, end->packet);
    } else if (otherwise) {
        cause = otherwise->to_string();
    } else {
        return;  // ended on this side, which says why itself
    }
    tell_cause(log::Level::Warn, fmt::format("Bridge '{}' lost its connection to {}: {}", config_.name, where, cause));
}

}  // namespace quenlo::broker::bridge
