#pragma once
// The listeners beyond plain TCP, each held in an optional field of
// `BrokerConfig`: a listener exists only when its record is present.
//
//   TlsConfig              MQTT over TLS; also gives the certificate and key of
//                          the secure WebSocket listener
//   WebSocketConfig        MQTT over WebSocket, used twice (`websocket_config`,
//                          `websocket_tls_config`)
//   QuicConfig             part of the schema only: the server has no QUIC
//   ClusterListenerConfig  links from other brokers of a cluster
//
// Fields are in declaration order, which is the order of the file keys and of
// the compact JSON form. The default member values are those of the records'
// own defaults where one exists; a file reader must still refuse a missing
// required key (see each field's note).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/config/socket_address.hpp"

namespace quenlo::broker::config {

struct TlsConfig {
    std::filesystem::path cert_file;                // required in files
    std::filesystem::path key_file;                 // required in files
    std::optional<std::filesystem::path> ca_file;   // CAs trusted for client certificates
    bool require_client_cert = false;               // required in files
    std::vector<SocketAddress> bind_addresses;      // required in files (no default there)

    // The given paths, no CA file, no client certificates, and the listener on
    // "0.0.0.0:8883" and "[::]:8883".
    static TlsConfig make(std::filesystem::path cert_file, std::filesystem::path key_file);

    TlsConfig with_ca_file(std::filesystem::path path) const&;
    TlsConfig with_ca_file(std::filesystem::path path) &&;

    bool operator==(const TlsConfig&) const = default;
};

// Every key may be left out of a file; a missing one takes the value below.
struct WebSocketConfig {
    std::vector<SocketAddress> bind_addresses = {
        SocketAddress::v4({0, 0, 0, 0}, 8080),
        SocketAddress::v6({}, 8080),
    };
    std::string path = "/mqtt";
    std::string subprotocol = "mqtt";
    // Carried and written only: the server decides TLS by the field that holds
    // the record.
    bool use_tls = false;

    // Replaces the whole address list by the one address.
    WebSocketConfig with_bind_address(SocketAddress addr) const&;
    WebSocketConfig with_bind_address(SocketAddress addr) &&;

    bool operator==(const WebSocketConfig&) const = default;
};

struct QuicConfig {
    std::filesystem::path cert_file;               // required in files
    std::filesystem::path key_file;                // required in files
    std::optional<std::filesystem::path> ca_file;
    bool require_client_cert = false;              // required in files
    std::vector<SocketAddress> bind_addresses;     // required in files
    bool enable_early_data = false;

    bool operator==(const QuicConfig&) const = default;
};

enum class ClusterTransport : std::uint8_t { Tcp, Quic };

inline constexpr std::string_view kClusterTransportNames[] = {"Tcp", "Quic"};
constexpr std::span<const std::string_view> variant_names(ClusterTransport) { return kClusterTransportNames; }

struct ClusterListenerConfig {
    std::vector<SocketAddress> bind_addresses;          // required in files
    ClusterTransport transport = ClusterTransport::Tcp; // required in files
    std::optional<std::filesystem::path> cert_file;
    std::optional<std::filesystem::path> key_file;
    std::optional<std::filesystem::path> ca_file;
    bool require_client_cert = false;                   // required in files

    // The listener's own consistency check; a plain text on failure:
    //   no address            "cluster listener requires at least one bind address"
    //   Tcp, one of cert/key  "TLS configuration incomplete: both cert_file and key_file are required"
    //   Quic without both     "QUIC cluster listener requires cert_file and key_file"
    std::expected<void, std::string> validate() const;

    bool operator==(const ClusterListenerConfig&) const = default;
};

}  // namespace quenlo::broker::config
