#pragma once
// What the client needs to open a TLS connection to a server: the name to
// present and verify, whom to trust, the optional client certificate, the
// ALPN list, and whether the server's certificate is checked at all.
//
//   ClientTlsConfig tls("broker.example", endpoint);
//   if (auto r = tls.load_ca_certs_file("/etc/bridge/ca.pem"); !r) ...;
//   tls.set_alpn_protocols({"mqtt"});
//   auto context = tls.to_client_config();   // built anew for each connection
//
// Trust: with `use_system_roots`, the system's certificates (the PEM file
// SSL_CERT_FILE and the hashed directories SSL_CERT_DIR name, else the
// system's default file and directory), and the `ca_certs` besides.
//
// Errors: the loaders give Io with the system's text for a file that cannot
// be read, and Protocol "No CA certificates found in file", "No certificates
// found in file", "No private keys found in file" (or "... in PEM bytes");
// a failed loader leaves the settings as they were. to_client_config gives
// Protocol "Failed to add root cert: {}", "Failed to configure TLS: {}",
// "Failed to configure client auth: {}".

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "transport/tls/pem.hpp"
#include "error/mqtt_error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quenlo::client {

using transport::tls::Certificate;
using transport::tls::PrivateKey;

struct ClientTlsConfig {
    ClientTlsConfig() = default;
    ClientTlsConfig(std::string server_name, boost::asio::ip::tcp::endpoint address)
        : addr(address), hostname(std::move(server_name)) {}

    boost::asio::ip::tcp::endpoint addr;
    std::string hostname;  // presented (SNI, for a DNS name) and verified
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
    std::optional<std::vector<Certificate>> ca_certs;      // trusted besides the system's
    std::optional<std::vector<Certificate>> client_certs;  // leaf first
    std::optional<PrivateKey> client_key;
    std::optional<std::vector<std::string>> alpn_protocols;  // in order of preference
    bool use_system_roots = true;
    bool verify_server_cert = true;

    Result<void> load_ca_certs_file(const std::filesystem::path& path);
    Result<void> load_client_certs_file(const std::filesystem::path& path);
    Result<void> load_client_key_file(const std::filesystem::path& path);
    Result<void> load_ca_certs_pem(std::string_view pem);
    Result<void> load_client_certs_pem(std::string_view pem);
    Result<void> load_client_key_pem(std::string_view pem);

    // Keeps the names build_alpn_list keeps; none kept leaves no list.
    ClientTlsConfig& set_alpn_protocols(const std::vector<std::string>& names);

    // The TLS library's client context for one connection. The client
    // certificate is offered only when both the chain and the key are there.
    Result<std::shared_ptr<boost::asio::ssl::context>> to_client_config() const;
};

// The names in order, without the empty ones (WARN "Skipping empty ALPN
// protocol") and those of 256 bytes or more (WARN "Skipping ALPN protocol
// exceeding 255 bytes: {}").
std::vector<std::string> build_alpn_list(const std::vector<std::string>& names);

}  // namespace quenlo::client
