#include "broker/bridge/bridge_tls.hpp"

#include <fmt/format.h>

#include "client/broker_address.hpp"

namespace quenlo::broker::bridge {
namespace {

// The loader's failure, and what an operator reads of it: the file, and
// whether it could not be read or held nothing usable.
BridgeError unusable_file(std::string_view prefix, const MqttError& loaded, std::string_view role,
                          const std::string& path, std::string_view holds_none) {
    std::string cause = loaded.kind() == ErrorKind::Io
                            ? fmt::format("{} {} cannot be read: {}", role, path, loaded.text())
                            : fmt::format("{} {} {}", role, path, holds_none);
    return BridgeError::configuration(std::string(prefix) + loaded.to_string()).with_cause(std::move(cause));
}

}  // namespace

BridgeResult<client::ClientTlsConfig> build_tls_config(const config::BridgeConfig& config, std::string_view address) {
    const auto colon = address.rfind(':');
    const auto bracket = address.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
        return fail(BridgeError::configuration(fmt::format("Invalid address: no port in {}", address)));
    auto split = client::split_host_port(address, 0);
    if (!split) return fail(BridgeError::configuration("Invalid address: " + split.error().text()));
    std::string host = split->first;
    // A bracketed IPv6 address is verified as that address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto resolved = client::resolve_address(host, split->second);
    if (!resolved) return fail(BridgeError::configuration("Invalid address: " + resolved.error().text()));
    if (resolved->empty()) return fail(BridgeError::configuration("Could not resolve address"));

    client::ClientTlsConfig tls(config.tls_server_name ? *config.tls_server_name : host, resolved->front());
    if (config.ca_file) {
        if (auto loaded = tls.load_ca_certs_file(*config.ca_file); !loaded)
            return fail(unusable_file("Failed to load CA cert: ", loaded.error(), "CA file", *config.ca_file,
                                      "holds no PEM certificate"));
    }
    if (config.client_cert_file) {
        if (auto loaded = tls.load_client_certs_file(*config.client_cert_file); !loaded)
            return fail(unusable_file("Failed to load client cert: ", loaded.error(), "client certificate file",
                                      *config.client_cert_file, "holds no PEM certificate"));
    }
    if (config.client_key_file) {
        if (auto loaded = tls.load_client_key_file(*config.client_key_file); !loaded)
            return fail(unusable_file("Failed to load client key: ", loaded.error(), "client key file",
                                      *config.client_key_file, "holds no PEM private key"));
    }
    if (config.insecure) tls.verify_server_cert = !*config.insecure;
    if (config.alpn_protocols) tls.set_alpn_protocols(*config.alpn_protocols);
    return tls;
}

}  // namespace quenlo::broker::bridge
