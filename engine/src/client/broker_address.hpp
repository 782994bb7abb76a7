#pragma once
// Where the client connects: an address text such as "mqtt://host:1883" turned
// into a transport kind, a host and a port, and the host resolved into socket
// addresses.
//
//   parse_broker_address("mqtts://broker")       -> Tls, "broker", 8883
//   parse_broker_address("ws://h/mqtt")          -> WebSocket, url "ws://h/mqtt", "h", 80
//   parse_broker_address("broker:1884")          -> Tcp (no scheme), "broker", 1884
//   parse_broker_address("quic://h")             -> Configuration error: no QUIC transport here
//
// A text with a scheme this table does not know is taken as a bare host, so
// "tls://h:1" fails with "Invalid port: " and an empty port text.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "error/mqtt_error.hpp"

namespace quenlo::client {

enum class AddressScheme : std::uint8_t { Tcp, Tls, WebSocket, WebSocketTls };

struct BrokerAddress {
    AddressScheme scheme = AddressScheme::Tcp;
    std::string host;
    std::uint16_t port = 0;
    std::string url;  // the whole text, for the WebSocket schemes

    bool is_secure() const { return scheme == AddressScheme::Tls || scheme == AddressScheme::WebSocketTls; }
    friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
};

Result<BrokerAddress> parse_broker_address(std::string_view text);
// The text after the scheme: host and port (default when none is given). The
// port is decimal, an optional '+' then digits, at most 65535.
Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text, std::uint16_t default_port);
// "QUIC transport is disabled at compile time; enable the `transport-quic` feature".
MqttError quic_disabled_error();

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// A failed resolver call: its text, and whether it may pass if tried again
// (interrupted, try again, busy).
struct ResolveFailure {
    std::string message;
    bool transient = false;
};
// One call of a resolver: the addresses (possibly none) or its failure.
using ResolveOnce = std::function<std::expected<Endpoints, ResolveFailure>()>;

// Resolves with up to three attempts; a transient resolver error (interrupted,
// try again, busy) is retried after 200 ms. Blocking.
Result<Endpoints> resolve_address(const std::string& host, std::uint16_t port);
// The same over a given resolver step and pause (tests).
Result<Endpoints> resolve_address_with(const std::string& host, std::uint16_t port,
                                       const ResolveOnce& resolve_once,
                                       const std::function<void()>& pause);

// Hosts of the cloud IoT service endpoints answer on every address they
// resolve to with the same broker: only the first is kept.
Endpoints apply_cloud_endpoint_rule(Endpoints endpoints, std::string_view host);

}  // namespace quenlo::client
