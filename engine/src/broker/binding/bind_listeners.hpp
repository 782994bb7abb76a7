#pragma once
// Binding the TCP listeners of one listener kind on every configured address.
//
// Each address is tried once, in order: INFO "MQTT broker {} listening on {}"
// on success, WARN "Failed to bind {} on {} ({})" on failure (target
// quenlo::broker::binding). Sockets: address reuse on (a restarted broker
// binds while old connections linger in TIME_WAIT); IPv6 sockets are IPv6-only,
// so "[::]:1883" and "0.0.0.0:1883" bind side by side.

#include "broker/binding/bind_failure.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>
#include <vector>

namespace quenlo::broker::binding {

struct BindOutcome {
    std::vector<boost::asio::ip::tcp::acceptor> listeners;  // in address order
    std::vector<BindFailure> failures;                       // in attempt order
};

BindOutcome bind_listeners(const boost::asio::any_io_executor& ex, const std::vector<config::SocketAddress>& addresses,
                           std::string_view kind);

// The configuration's address as an endpoint (and back, for the log).
boost::asio::ip::tcp::endpoint to_endpoint(const config::SocketAddress& address);
config::SocketAddress from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quenlo::broker::binding
