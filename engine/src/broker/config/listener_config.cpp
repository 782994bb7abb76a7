#include "broker/config/listener_config.hpp"

#include <utility>

namespace quenlo::broker::config {

TlsConfig TlsConfig::make(std::filesystem::path cert_file, std::filesystem::path key_file) {
    TlsConfig c;
    c.cert_file = std::move(cert_file);
    c.key_file = std::move(key_file);
    c.bind_addresses = {SocketAddress::v4({0, 0, 0, 0}, 8883), SocketAddress::v6({}, 8883)};
    return c;
}

TlsConfig TlsConfig::with_ca_file(std::filesystem::path path) const& {
    return TlsConfig(*this).with_ca_file(std::move(path));
}

TlsConfig TlsConfig::with_ca_file(std::filesystem::path path) && {
    ca_file = std::move(path);
    return std::move(*this);
}

WebSocketConfig WebSocketConfig::with_bind_address(SocketAddress addr) const& {
    return WebSocketConfig(*this).with_bind_address(addr);
}

WebSocketConfig WebSocketConfig::with_bind_address(SocketAddress addr) && {
    bind_addresses.assign(1, addr);
    return std::move(*this);
}

std::expected<void, std::string> ClusterListenerConfig::validate() const {
    if (bind_addresses.empty()) {
        return std::unexpected(std::string("cluster listener requires at least one bind address"));
    }
    switch (transport) {
        case ClusterTransport::Tcp:
            // Neither file is plain TCP, both are TLS; one alone is a mistake.
            if (cert_file.has_value() != key_file.has_value()) {
                return std::unexpected(
                    std::string("TLS configuration incomplete: both cert_file and key_file are required"));
            }
            break;
        case ClusterTransport::Quic:
            if (!cert_file || !key_file) {
                return std::unexpected(std::string("QUIC cluster listener requires cert_file and key_file"));
            }
            break;
    }
    return {};
}

}  // namespace quenlo::broker::config
