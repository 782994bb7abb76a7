/*
 * Runs warn_restart_required over pairs of configurations and compares the log messages it emits
 * with an expected list. Each case copies the same baseline, edits the copy, and captures the log
 * around the one call, so cases cannot influence each other. The lists are compared as whole
 * vectors, so a missing, extra, repeated or reordered warning fails the case.
 */
#include "broker/server/restart_required.hpp"

#include "broker/config/broker_config.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quenlo::broker::server {
namespace {

using config::BrokerConfig;
using config::SocketAddress;

// Spells out the full message, so a change to the wording has to be made here too:
// needs_restart("quic_config") gives "quic_config changed but requires restart to take effect".
std::string needs_restart(const char* field) { return std::string(field) + " changed but requires restart to take effect"; }

// TLS and the cluster listener are filled in because cases below edit them through -> or reset
// them. WebSocket, secure WebSocket and QUIC stay at their defaults, which must be unset for the
// cases that add them to be a change.
BrokerConfig running() {
    BrokerConfig c;
    c.tls_config = config::TlsConfig::make("certs/server.pem", "certs/server.key").with_ca_file("certs/ca.pem");
    c.storage_config.base_dir = "/var/lib/vantrel/data";
    // The values are matched by position, so a field inserted or moved in ClusterListenerConfig
    // shifts their meaning here.
    c.cluster_listener_config = config::ClusterListenerConfig{{SocketAddress::v4({0, 0, 0, 0}, 7000)},
                                                              config::ClusterTransport::Tcp,
                                                              "cluster/cert.pem",
                                                              "cluster/key.pem",
                                                              std::nullopt,
                                                              false};
    return c;
}

TEST(WarnRestartRequired, OneWarningPerRestartOnlySettingInTableOrder) {
    struct Case {
        const char* name;
        std::function<void(BrokerConfig&)> change;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"settings a reload applies warn about nothing",
         [](BrokerConfig& c) {
             // Each value here has to differ from the baseline's, or the two configurations would
             // agree on that setting and the empty list would prove nothing about it.
             c.max_clients = 1;
             c.maximum_qos = 1;
             c.echo_suppression_config.enabled = true;
             c.auth_config.allow_anonymous = false;
         },
         {}},
        {"an address added", [](BrokerConfig& c) { c.bind_addresses.push_back(SocketAddress::v4({127, 0, 0, 1}, 1884)); },
         {needs_restart("bind_addresses")}},
        {"a nested field of TLS", [](BrokerConfig& c) { c.tls_config->require_client_cert = true; },
         {needs_restart("tls_config")}},
        {"TLS removed", [](BrokerConfig& c) { c.tls_config.reset(); }, {needs_restart("tls_config")}},
        {"WebSocket added", [](BrokerConfig& c) { c.websocket_config = config::WebSocketConfig{}; },
         {needs_restart("websocket_config")}},
        {"secure WebSocket added", [](BrokerConfig& c) { c.websocket_tls_config = config::WebSocketConfig{}; },
         {needs_restart("websocket_tls_config")}},
        {"QUIC added", [](BrokerConfig& c) { c.quic_config = config::QuicConfig{}; }, {needs_restart("quic_config")}},
        {"another cluster key file", [](BrokerConfig& c) { c.cluster_listener_config->key_file = "cluster/other.key"; },
         {needs_restart("cluster_listener_config")}},
        {"another storage directory", [](BrokerConfig& c) { c.storage_config.base_dir = "/var/lib/vantrel/other"; },
         {needs_restart("storage_config")}},
        {"the storage clean-up period", [](BrokerConfig& c) { c.storage_config.cleanup_interval = config::Duration::from_secs(60); },
         {needs_restart("storage_config")}},
        {"storage and addresses: the table's order, not the change's",
         [](BrokerConfig& c) {
             // Storage is edited before the addresses, yet bind_addresses is expected first.
             c.storage_config.enable_persistence = false;
             c.bind_addresses.clear();
         },
         {needs_restart("bind_addresses"), needs_restart("storage_config")}},
        {"every one of them",
         [](BrokerConfig& c) {
             // The edits run in exactly the reverse of the expected order, so warnings that
             // followed the edits would fail the comparison.
             c.storage_config.persist_retained_only = true;
             c.cluster_listener_config.reset();
             c.quic_config = config::QuicConfig{};
             c.websocket_tls_config = config::WebSocketConfig{};
             c.websocket_config = config::WebSocketConfig{};
             // This is the TLS listener's own address list, which must not be empty beforehand, or
             // tls_config would not differ.
             c.tls_config->bind_addresses.clear();
             // Needs at least one default address: pop_back on an empty vector is undefined
             // behaviour.
             c.bind_addresses.pop_back();
         },
         {needs_restart("bind_addresses"), needs_restart("tls_config"), needs_restart("websocket_config"),
          needs_restart("websocket_tls_config"), needs_restart("quic_config"), needs_restart("cluster_listener_config"),
          needs_restart("storage_config")}},
        // Paths name the same file whatever the separators.
        {"repeated separators", [](BrokerConfig& c) { c.tls_config->cert_file = "certs//server.pem"; }, {}},
        {"a trailing separator", [](BrokerConfig& c) { c.storage_config.base_dir = "/var/lib/vantrel/data/"; }, {}},
        {"a . inside", [](BrokerConfig& c) { c.cluster_listener_config->cert_file = "cluster/./cert.pem"; }, {}},
        {"a . in front is another path", [](BrokerConfig& c) { c.tls_config->ca_file = "./certs/ca.pem"; },
         {needs_restart("tls_config")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BrokerConfig old_config = running();
        BrokerConfig new_config = old_config;
        c.change(new_config);
        // Created after both configurations are built and anew for each case, so the events read
        // below come from this case's call.
        log::Capture logs;
        warn_restart_required(old_config, new_config);
        std::vector<std::string> warned;
        for (const auto& e : logs.events()) {
            // EXPECT rather than ASSERT: after a wrong level or target the message is still
            // collected and the remaining cases still run.
            EXPECT_EQ(e.level, log::Level::Warn);
            EXPECT_EQ(e.target, "quenlo::broker::server");
            warned.push_back(e.message);
        }
        EXPECT_EQ(warned, c.warnings);
    }
}

}  // namespace
}  // namespace quenlo::broker::server
