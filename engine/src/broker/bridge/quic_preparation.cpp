/*
 * Carries a bridge's insecure flag and QUIC options over to its client, then reads the named PEM
 * files and hands them over together. Flag and options are stored before the first read, so they
 * stay in the client even when a file fails and an error is returned.
 */
#include "broker/bridge/quic_preparation.hpp"

#include <fmt/format.h>

#include "transport/tls/pem.hpp"

namespace quenlo::broker::bridge {

namespace {

// The file's text, or none when no file is named.
BridgeResult<std::optional<std::string>> read_named(const std::optional<std::string>& path, std::string_view what) {
    // No path is a success holding no text, which keeps an absent file apart from one that failed
    // to read.
    if (!path) return std::optional<std::string>();
    auto text = transport::tls::read_pem_text(*path);
    if (!text) return fail(BridgeError::configuration(fmt::format("Failed to read {} file {}: {}", what, *path, text.error().text())));
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

BridgeResult<void> prepare_quic_pass(const config::BridgeConfig& config, config::BridgeProtocol protocol,
                                     client::MqttClient& client) {
    // Only turns the flag on: insecure false neither overrides plain quic nor resets a client
    // already set.
    if (protocol == config::BridgeProtocol::quic || config.insecure.value_or(false)) client.set_insecure(true);
    auto quic = client.quic_settings();
    // The enum's value indexes the name table, so both must keep the same order.
    if (config.quic_stream_strategy)
        quic.stream_strategy = std::string(config::kQuicStreamStrategyNames[static_cast<std::size_t>(*config.quic_stream_strategy)]);
    if (config.quic_flow_headers) quic.flow_headers = *config.quic_flow_headers;
    if (config.quic_datagrams) quic.datagrams = *config.quic_datagrams;
    if (config.quic_max_streams) quic.max_streams = *config.quic_max_streams;
    client.set_quic_settings(std::move(quic));
    if (!config.client_cert_file && !config.client_key_file && !config.ca_file) return {};

    auto cert = read_named(config.client_cert_file, "client cert");
    if (!cert) return fail(cert.error());
    auto key = read_named(config.client_key_file, "client key");
    if (!key) return fail(key.error());
    auto ca = read_named(config.ca_file, "CA cert");
    if (!ca) return fail(ca.error());
    // Reached only when each named file was read, so a failed read leaves the client's earlier TLS
    // settings in place.
    client.set_tls_config(std::move(*cert), std::move(*key), std::move(*ca));
    return {};
}

}  // namespace quenlo::broker::bridge
