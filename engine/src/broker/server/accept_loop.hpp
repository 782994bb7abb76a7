#pragma once
// One accept loop for every listener kind, parameterised by the handshake.
//
// Per listener, until the stop signal:
//   accept -> DEBUG new-connection line -> admission (resource monitor)
//     refused:  WARN rejection line, socket closed before any byte
//     admitted: one connection task: handshake (its own time limit) ->
//               ConnectionContext with the configuration and provider current
//               now -> ServeConnection, which may go on after the task
//               (ConnectionEnd) -> one line on how it ended
//   accept error: ERROR line, then a pause of 100 ms doubling up to 1 s (reset
//   by the next success), so a persistent error (out of descriptors) does not
//   spin; the pause ends early on the stop signal.
// The loop's own state across connections is its listener and its context.

#include "broker/server/connection_context.hpp"
#include "broker/server/connection_tracker.hpp"
#include "broker/server/handshakes.hpp"
#include "broker/server/listener_kind.hpp"
#include "broker/server/watches.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace quenlo::broker::server {

// The shared inputs of every accept loop; each loop holds its own copy.
struct AcceptContext {
    ConfigWatch::Receiver config_rx;
    std::shared_ptr<router::MessageRouter> router;
    AuthWatch::Receiver auth_rx;
    std::shared_ptr<storage::BrokerStorage> storage;
    std::shared_ptr<stats::BrokerStats> stats;
    std::shared_ptr<resource_monitor::ResourceMonitor> monitor;
    runtime::ShutdownSignal shutdown;
    ServeConnection serve;
    std::shared_ptr<ConnectionTracker> connections;
    std::chrono::steady_clock::duration handshake_time_limit = std::chrono::seconds(10);
    std::shared_ptr<client_handler::lifecycle::DelayedWills> delayed_wills;  // the broker's
    std::shared_ptr<session::SessionHolds> session_holds;                    // the broker's
    std::shared_ptr<router::SessionExpiry> session_expiry;                   // the broker's
    std::shared_ptr<runtime::ByteBudget> channel_budget;                     // the broker's
    std::shared_ptr<client_handler::BacklogHold> backlog_hold;               // the broker's
};

// One accept task per listener, each added to `tasks`. The loops and their
// listeners live on `accept_context` (a one-worker Runtime's); every accepted
// connection lives on a worker context dealt out by the Runtime behind
// `workers` (runtime::connection_executor). The TCP and cluster kinds first
// log INFO "Starting TCP accept tasks for {} listeners" / "Starting Cluster
// accept tasks for {} listeners" (cluster only when it has listeners).
void spawn_accept_tasks(boost::asio::io_context& accept_context, const boost::asio::any_io_executor& workers,
                        std::vector<boost::asio::ip::tcp::acceptor> listeners, ListenerKind kind, Handshake handshake,
                        const AcceptContext& context, runtime::TaskGroup& tasks);

}  // namespace quenlo::broker::server
