#pragma once
// The broker's shared objects a connection works with. The server builds one
// for each admitted connection (configuration and authentication provider as
// current at that moment, see broker/server/connection_context.hpp) and the
// connections admitted under the same ones share it.

#include "broker/client_handler/channel_outbox.hpp"
#include "runtime/shutdown_signal.hpp"
#include "time/clock.hpp"

#include <chrono>
#include <memory>

namespace quenlo::broker::config {
struct BrokerConfig;
}
namespace quenlo::broker::router {
class MessageRouter;
class SessionExpiry;
}
namespace quenlo::session {
class SessionHolds;
}
namespace quenlo::broker::auth {
class AuthProvider;
}
namespace quenlo::broker::storage {
class BrokerStorage;
}
namespace quenlo::broker::stats {
struct BrokerStats;
}
namespace quenlo::broker::resource_monitor {
class ResourceMonitor;
}

namespace quenlo::broker::client_handler {

namespace lifecycle {
class DelayedWills;
}

struct HandlerContext {
    std::shared_ptr<const config::BrokerConfig> config;
    std::shared_ptr<router::MessageRouter> router;
    std::shared_ptr<auth::AuthProvider> auth;
    std::shared_ptr<storage::BrokerStorage> storage;  // null without persistence
    std::shared_ptr<stats::BrokerStats> stats;
    std::shared_ptr<resource_monitor::ResourceMonitor> monitor;
    // The broker's stop, latched: every connection leaves, and one started
    // after the stop sees it at once.
    runtime::ShutdownSignal shutdown;
    // The broker's wills waiting for their delay; never null.
    std::shared_ptr<lifecycle::DelayedWills> delayed_wills;
    // Which connection holds each client identifier's session; never null.
    std::shared_ptr<session::SessionHolds> session_holds;
    // When the sessions of clients that left end (null without storage).
    std::shared_ptr<router::SessionExpiry> session_expiry;
    // How long the connect phase may last: CONNECT, any enhanced
    // authentication exchange and the session, up to the CONNACK.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // What keep-alive and back-pressure read the time from (tests put a
    // manual clock here).
    const time::Clock* clock = &time::system_clock();
    // The byte bounds of each connection's outbound channel, with the
    // broker's budget that all its channels share.
    ChannelBytes channel_bytes;
    // The broker's hold over all its connections' QoS 1 and 2 backlog
    // together (see channel_outbox.hpp; null: none).
    std::shared_ptr<BacklogHold> backlog_hold;
};

}  // namespace quenlo::broker::client_handler
