#pragma once
// The files a broker start reads, and reading them without starting anything.
//
// A start stops on TLS material it cannot use (the certificate chain, the
// private key, the client CAs of the TLS and WebSocket TLS listeners and of a
// cluster listener with certificates) and on a password or ACL file it cannot
// read; each failure names its file:
//
//   "IO error: /etc/vantrel/server.pem: not a regular file"
//   "Configuration error: Failed to read password file /run/p.txt: larger than 16777216 bytes"
//
// check_start_files reads and judges the same files the same way, for a
// configuration check that must not pass what a start refuses. The files are
// read through the bounded reader (files/bounded_file.hpp): a FIFO, a device
// or a huge file is refused at once.
//
// Thread safety: plain functions over their arguments; they block on the file
// system (a start runs them on the blocking pool).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/config/broker_config.hpp"
#include "broker/tls_acceptor/tls_server_config.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::server {

// One TLS listener's files.
struct TlsSource {
    std::filesystem::path cert_file, key_file;
    std::optional<std::filesystem::path> ca_file;
    bool require_client_cert = false;
};

TlsSource tls_source(const config::TlsConfig& tls);
// A cluster listener with both a certificate and a key serves TLS; none otherwise.
std::optional<TlsSource> cluster_tls_source(const config::ClusterListenerConfig& cluster);

// Reads the files and builds the server's TLS context offering `alpn`.
Result<std::shared_ptr<const tls_acceptor::TlsServerConfig>> build_tls(const TlsSource& source,
                                                                       const std::vector<std::string>& alpn);

// The first file of `config` a start would refuse, as the start reports it.
Result<void> check_start_files(const config::BrokerConfig& config);

}  // namespace quenlo::broker::server
