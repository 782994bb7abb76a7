// The record checks: BrokerConfig::validate, ClusterListenerConfig::validate
// and BridgeConfig::validate, each returning its first failure only.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker/config/broker_config.hpp"

namespace quenlo::broker::config {
namespace {

// These overloads let expect_outcome handle both error types: an engine error is rendered through
// to_string, while a plain string is already the text.
std::string failure_text(const Result<void>& r) { return r.error().to_string(); }
std::string failure_text(const std::expected<void, std::string>& r) { return r.error(); }

// `expected` empty: the check passes; otherwise it fails with exactly that text.
template <typename R>
void expect_outcome(const R& result, const std::string& expected, const char* name) {
    // ASSERT returns from this helper only, so a failed row does not stop the caller's loop.
    // error() is reached only when there is no value: the streamed text of the passing branch is
    // evaluated on failure alone.
    if (expected.empty()) {
        EXPECT_TRUE(result.has_value()) << name << ": " << failure_text(result);
    } else {
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(failure_text(result), expected) << name;
    }
}

// One row starts from a default BrokerConfig, and change alters just the fields under test, so an
// expected failure has no other source.
struct Case {
    const char* name;
    std::function<void(BrokerConfig&)> change;
    const char* message;  // nullptr: valid
};

// Rows that break several fields at once fix the order of the checks: clients, packet size, QoS,
// receive maximum. Limits are tested on both sides, such as 1023 refused and 1024 accepted.
// Reordering the checks in validate changes which message a user sees and fails these rows.
TEST(BrokerConfigValidate, FirstFailingCheckWins) {
    const Case cases[] = {
        {"default", [](BrokerConfig&) {}, nullptr},
        {"no clients", [](BrokerConfig& c) { c.max_clients = 0; }, "max_clients must be greater than 0"},
        {"one client", [](BrokerConfig& c) { c.max_clients = 1; }, nullptr},
        {"clients before packet size",
         [](BrokerConfig& c) {
             // All three values are faulty, but only the first check may report.
             c.max_clients = 0;
             c.max_packet_size = 10;
             c.maximum_qos = 3;
         },
         "max_clients must be greater than 0"},
        {"packet size 1023", [](BrokerConfig& c) { c.max_packet_size = 1023; },
         "max_packet_size must be at least 1024 bytes"},
        {"packet size 1024", [](BrokerConfig& c) { c.max_packet_size = 1024; }, nullptr},
        {"packet size before qos",
         [](BrokerConfig& c) {
             // The client count keeps its valid default, so packet size is the first check to
             // fail, ahead of QoS.
             c.max_packet_size = 0;
             c.maximum_qos = 255;
         },
         "max_packet_size must be at least 1024 bytes"},
        {"qos 3", [](BrokerConfig& c) { c.maximum_qos = 3; }, "maximum_qos must be 0, 1, or 2"},
        {"qos 0", [](BrokerConfig& c) { c.maximum_qos = 0; }, nullptr},
        // Receive Maximum 0 in CONNACK is a protocol error for every MQTT 5 client.
        {"receive maximum 0", [](BrokerConfig& c) { c.server_receive_maximum = 0; },
         "server_receive_maximum must be greater than 0"},
        {"receive maximum 1", [](BrokerConfig& c) { c.server_receive_maximum = 1; }, nullptr},
        {"qos before receive maximum",
         [](BrokerConfig& c) {
             // Both values are out of range, which places the QoS check before the receive
             // maximum.
             c.maximum_qos = 3;
             c.server_receive_maximum = 0;
         },
         "maximum_qos must be 0, 1, or 2"},
        // 0 means "none" or "no limit" here, which clients accept.
        {"other limits at 0",
         [](BrokerConfig& c) {
             c.topic_alias_maximum = 0;
             c.server_keep_alive = Duration::from_secs(0);
             c.max_subscriptions_per_client = 0;
             c.max_retained_message_size = 0;
         },
         nullptr},
        {"no listener addresses", [](BrokerConfig& c) { c.bind_addresses.clear(); }, nullptr},
        // Nested records are not the root check's business.
        {"broken cluster listener and bridge",
         [](BrokerConfig& c) {
             c.cluster_listener_config = ClusterListenerConfig{};
             c.bridges.push_back(BridgeConfig{});
         },
         nullptr},
    };
    for (const auto& tc : cases) {
        BrokerConfig cfg;
        tc.change(cfg);
        // The copy taken before the call shows that validate only judges: it must not clamp or
        // repair a value.
        const BrokerConfig before = cfg;
        auto result = cfg.validate();
        EXPECT_EQ(cfg, before) << tc.name;
        // Failing rows leave out the prefix that the engine's error adds, so it is put in front
        // here. A null message becomes an empty string, which selects the passing branch.
        expect_outcome(result, tc.message ? std::string("Configuration error: ") + tc.message : "", tc.name);
    }
}

// A missing address is reported before any file problem. Over TCP the certificate and key must be
// given together or not at all, so one alone is incomplete; QUIC needs both, and its message
// differs even when only one is missing.
TEST(ClusterListenerConfigValidate, AddressesThenFilesForTheTransport) {
    const auto addr = SocketAddress::v4({0, 0, 0, 0}, 7000);
    // Initializers go by position: addresses, transport, certificate, key, CA file and a flag.
    // Changing the order of the record's members means changing the rows.
    struct ClusterCase {
        const char* name;
        ClusterListenerConfig config;
        const char* message;
    };
    const ClusterCase cases[] = {
        {"plain tcp", {{addr}, ClusterTransport::Tcp, {}, {}, {}, false}, nullptr},
        {"tls over tcp", {{addr}, ClusterTransport::Tcp, "c.pem", "k.pem", {}, true}, nullptr},
        {"tcp with cert only",
         {{addr}, ClusterTransport::Tcp, "c.pem", {}, {}, false},
         "TLS configuration incomplete: both cert_file and key_file are required"},
        {"tcp with key only",
         {{addr}, ClusterTransport::Tcp, {}, "k.pem", "ca.pem", false},
         "TLS configuration incomplete: both cert_file and key_file are required"},
        {"no address before incomplete tls",
         {{}, ClusterTransport::Tcp, "c.pem", {}, {}, false},
         "cluster listener requires at least one bind address"},
        {"quic with both", {{addr}, ClusterTransport::Quic, "c.pem", "k.pem", {}, false}, nullptr},
        {"quic without files",
         {{addr}, ClusterTransport::Quic, {}, {}, {}, false},
         "QUIC cluster listener requires cert_file and key_file"},
        {"quic with cert only",
         {{addr}, ClusterTransport::Quic, "c.pem", {}, {}, false},
         "QUIC cluster listener requires cert_file and key_file"},
    };
    // This check's messages are compared without a prefix, unlike those of the broker and bridge
    // checks.
    for (const auto& tc : cases) expect_outcome(tc.config.validate(), tc.message ? tc.message : "", tc.name);
}

// The row with everything empty breaks three rules and must report the name, the first of them.
// The last row has a valid first pattern, so it passes only if the check goes on to later
// mappings.
TEST(BridgeConfigValidate, NameClientIdTopicsPatternsInOrder) {
    // Builds a bridge from just the checked parts. The remote address is left at its default,
    // which the first row shows to be acceptable.
    auto bridge = [](std::string name, std::string client_id, std::vector<std::string> patterns) {
        BridgeConfig b;
        b.name = std::move(name);
        b.client_id = std::move(client_id);
        // The patterns were passed by value, so moving out of them leaves the caller's strings
        // alone. The direction is the same for every mapping.
        for (auto& p : patterns) b.topics.push_back(TopicMapping{std::move(p), TopicDirection::both});
        return b;
    };
    struct BridgeCase {
        const char* name;
        BridgeConfig config;
        const char* message;
    };
    const BridgeCase cases[] = {
        {"complete, empty remote address", bridge("up", "edge-1", {"a/#"}), nullptr},
        {"empty everything", bridge("", "", {}), "Bridge name cannot be empty"},
        {"empty client id", bridge("up", "", {"a/#"}), "Client ID cannot be empty"},
        {"no mappings", bridge("up", "edge-1", {}), "Bridge must have at least one topic mapping"},
        {"second pattern empty", bridge("up", "edge-1", {"a/#", ""}), "Topic pattern cannot be empty"},
    };
    for (const auto& tc : cases) {
        auto result = tc.config.validate();
        // As in the broker test, the prefix is added only for rows that expect a failure; an empty
        // string means the bridge is valid.
        expect_outcome(result, tc.message ? std::string("Configuration error: ") + tc.message : "", tc.name);
    }
}

}  // namespace
}  // namespace quenlo::broker::config
