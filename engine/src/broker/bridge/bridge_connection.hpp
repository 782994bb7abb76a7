#pragma once
// One bridge: the link from this broker to one upstream ("remote") broker
// through the engine's own MQTT client.
//
//   auto bridge = BridgeConnection::create(config, router, executor);  // validates
//   (*bridge)->start();                                 // running, "Starting bridge '{}'"
//   TaskHandle task = spawn(executor, (*bridge)->run());
//   (*bridge)->forward_message(publish, slow);          // from the router, never waits
//   (*bridge)->stop();                                  // run() ends, the client disconnects
//
// run() loops over connections: connect (cycles with back-off and jitter,
// per-protocol retries, fallback protocols, the primary broker then each
// backup broker), subscribe on the remote broker for the inbound mappings,
// watch the connection once a second, and start again when it drops. A
// connection to a backup broker starts the health check, which probes the
// primary and, when it answers, closes the backup connection so that the next
// cycle (which always begins with the primary) moves the bridge back.
//
// Outbound, forward_message maps the topic and puts the message into the
// bridge's one bounded queue (PendingQueue), connected or not; the bridge's
// one sender (OutboundSender) publishes from it in order within the remote's
// Receive Maximum, keeps every QoS 1 and 2 message until it is acknowledged
// and sends it again after a reconnection. A full queue holds the local
// publishers back while connected. Inbound, the client's reading task hands
// over each received message, which is routed locally in arrival order,
// without the sender properties and without offering it to the bridges
// again, before the next one is read (inbound.cpp). Over MQTT 3.1.1 the bridge
// marks its CONNECT (BridgeMark); a remote broker that does not take the mark
// sends back what the bridge forwarded when a remote subscription covers it,
// and EchoFilter recognises those copies, which are not routed again.
//
// A subscription the remote broker refuses or never acknowledges fails the
// connection like a refused CONNECT: the next broker is tried, then the
// cycle backs off and starts again.
//
// Why it cannot connect (TLS settings that cannot be built: which file, and
// what is wrong with it) or why a connection ended (the remote closed it, or
// sent a packet it may not: which, and what was wrong) is logged when it
// first appears and when it changes, not at every attempt (failure_cause.hpp).
//
// The bridge reconnects itself: its client's own automatic reconnection is
// off, so that the bridge decides which broker it talks to.
//
// Thread safety: every public member may be called from any thread. `status`
// and the health-check slot are short mutexes, never held across a wait; the
// counters and flags are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "broker/bridge/bridge_error.hpp"
#include "broker/bridge/bridge_mark.hpp"
#include "broker/bridge/bridge_status.hpp"
#include "broker/bridge/echo_filter.hpp"
#include "broker/bridge/failure_cause.hpp"
#include "broker/bridge/outbound_sender.hpp"
#include "broker/bridge/pending_queue.hpp"
#include "broker/router/client_outbox.hpp"
#include "broker/stats/broker_stats.hpp"
#include "broker/config/bridge_config.hpp"
#include "client/mqtt_client.hpp"
#include "codec/packet.hpp"
#include "log/log.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task.hpp"

namespace quenlo::broker::router {
class MessageRouter;
}

namespace quenlo::broker::bridge {

// An inbound mapping as received messages are matched against it.
struct InboundRoute {
    std::string remote_filter;
    std::optional<std::string> local_prefix;
};
std::vector<InboundRoute> inbound_routes(const std::vector<config::TopicMapping>& mappings);

class BridgeConnection : public std::enable_shared_from_this<BridgeConnection> {
public:
    // Refuses a configuration BridgeConfig::validate refuses, as
    // "Configuration error: Configuration error: {}".
    static BridgeResult<std::shared_ptr<BridgeConnection>> create(config::BridgeConfig config,
                                                                  std::shared_ptr<router::MessageRouter> router,
                                                                  boost::asio::any_io_executor executor,
                                                                  std::shared_ptr<stats::BrokerStats> stats = nullptr);
    ~BridgeConnection();

    const config::BridgeConfig& config() const { return config_; }
    const std::string& name() const { return config_.name; }

    void start();
    // Ends run() and the health check; the client disconnects without
    // reconnecting. Idempotent.
    void stop();
    bool running() const { return running_.load(); }

    // The bridge task. It ends on stop() or when the attempt limit is reached;
    // the status says disconnected once it has ended.
    boost::asio::awaitable<BridgeResult<void>> run();

    // Takes one locally routed message: maps it into the outbound queue, or
    // drops it (stopped, no mapping). A full queue adds itself to `slow`
    // (when given) for the publisher to wait for.
    BridgeResult<void> forward_message(const codec::PublishPacket& message, router::SlowSubscribers* slow = nullptr);

    BridgeReport report() const;
    bool is_connected() const;

private:
    BridgeConnection(config::BridgeConfig config, std::shared_ptr<router::MessageRouter> router,
                     boost::asio::any_io_executor executor, std::shared_ptr<stats::BrokerStats> stats);

    boost::asio::awaitable<BridgeResult<void>> run_connection();
    boost::asio::awaitable<BridgeResult<BrokerTarget>> connect_with_backoff();
    boost::asio::awaitable<BridgeResult<BrokerTarget>> connect_with_fallback(const client::ConnectOptions& options);
    boost::asio::awaitable<BridgeResult<BrokerTarget>> connect_with_protocol(config::BridgeProtocol protocol,
                                                                             const client::ConnectOptions& options);
    // Subscribes every inbound filter not yet held; the first failure, once
    // each has been tried (or the connection dropped).
    boost::asio::awaitable<Result<void>> subscribe_remote_topics();
    void receive_on_reader();
    static boost::asio::awaitable<void> receive(std::weak_ptr<BridgeConnection> weak, codec::PublishPacket received);
    boost::asio::awaitable<void> route_inbound(codec::PublishPacket received);
    boost::asio::awaitable<void> route_locally(codec::PublishPacket publish);
    // The connection is over for this bridge: the status, the active broker
    // and the health check.
    void clear_connection();
    void record_connection_failure(std::string text);
    // The connected flag, its time and the broker's count of connected bridges.
    void set_connected_locked(bool connected);
    // Logs `line` when the cause it gives first appears or has changed, not
    // at every attempt (failure_cause.hpp).
    void tell_cause(log::Level level, std::string line);
    // Why the connection to `where` ended, as the client saw it: the server's
    // side (a close, a packet it could not take); else `otherwise`, when
    // given. Nothing when this side ended it.
    void tell_lost_connection(const std::string& where, const std::optional<BridgeError>& otherwise);
    boost::asio::awaitable<void> on_connected(BrokerTarget target, std::string address);
    // Without the MQTT 5 "no local" or the mark: whether a remote
    // subscription covers the topic, so that it comes back.
    bool echoed(std::string_view remote_topic) const;

    void start_health_check();
    void stop_health_check();
    static boost::asio::awaitable<void> health_check(std::weak_ptr<BridgeConnection> weak, std::string name,
                                                     std::string primary, std::chrono::nanoseconds interval);

    const config::BridgeConfig config_;
    const std::vector<InboundRoute> inbound_;
    // The remote broker sends the bridge its own messages back: over MQTT
    // 3.1.1 without the mark, where no subscription can leave them out. Set
    // by each connection.
    std::atomic<bool> echoes_expected_;
    BridgeMark mark_;
    const std::shared_ptr<client::MqttClient> client_;
    const std::shared_ptr<router::MessageRouter> router_;
    const boost::asio::any_io_executor executor_;
    const std::shared_ptr<stats::BrokerStats> stats_;  // may be null

    mutable std::mutex status_mutex_;
    BridgeStatus status_;
    std::optional<BrokerTarget> active_broker_;  // under status_mutex_

    std::atomic<bool> running_{false};
    runtime::ShutdownSignal stop_;
    std::atomic<std::uint64_t> messages_sent_{0};
    std::atomic<std::uint64_t> messages_received_{0};
    std::atomic<std::uint64_t> bytes_sent_{0};
    std::atomic<std::uint64_t> bytes_received_{0};

    std::mutex health_mutex_;
    runtime::TaskHandle health_task_;
    // The causes said so far: the bridge task's alone.
    CauseLog causes_;
    const std::shared_ptr<PendingQueue> pending_;
    const std::unique_ptr<OutboundSender> sender_;
    EchoFilter echoes_;
};

}  // namespace quenlo::broker::bridge
