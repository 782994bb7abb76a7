#pragma once
// What the server hands to the code that serves one connection, and the seam
// through which it does so.
//
// The broker builds a ConnectionContext for every admitted, handshaken
// connection (configuration and authentication provider as current at that
// moment) and calls its ServeConnection with the transport; the default one
// runs the client handler (client_handler_service.cpp). Tests put their own in
// BrokerOptions to exercise the listeners without the MQTT session layer.

#include "broker/config/socket_address.hpp"
#include "error/mqtt_error.hpp"
#include "runtime/shutdown_signal.hpp"
#include "transport/broker_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace quenlo::broker::config {
struct BrokerConfig;
}
namespace quenlo::broker::router {
class MessageRouter;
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

namespace quenlo::broker::server {

struct ConnectionContext {
    std::shared_ptr<const config::BrokerConfig> config;
    std::shared_ptr<router::MessageRouter> router;
    std::shared_ptr<auth::AuthProvider> auth;
    std::shared_ptr<storage::BrokerStorage> storage;  // null without persistence
    std::shared_ptr<stats::BrokerStats> stats;
    std::shared_ptr<resource_monitor::ResourceMonitor> monitor;
    runtime::ShutdownSignal shutdown;  // latched: a connection started after the stop sees it at once
};

// Serves one connection to its end: success for a normal end, else the error
// that ended it (judged by the connection task's log line).
using ServeConnection = std::function<boost::asio::awaitable<Result<void>>(
    transport::BrokerTransport transport, config::SocketAddress peer, ConnectionContext context)>;

// The client handler as the broker's ServeConnection.
ServeConnection client_handler_service();

}  // namespace quenlo::broker::server
