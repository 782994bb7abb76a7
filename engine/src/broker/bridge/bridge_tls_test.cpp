#include "broker/bridge/bridge_tls.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::bridge {
namespace {

TEST(BridgeTls, ServerNameAddressAndVerification) {
    struct Case {
        const char* name;
        const char* address;
        std::optional<std::string> server_name;
        std::optional<bool> insecure;
        const char* hostname;
        const char* ip;
        bool verify;
    };
    const Case cases[] = {
        {"host of the address", "127.0.0.1:8883", std::nullopt, std::nullopt, "127.0.0.1", "127.0.0.1", true},
        {"configured server name wins", "127.0.0.1:8883", "broker.example", false, "broker.example", "127.0.0.1", true},
        {"bracketed IPv6 is checked as its address", "[::1]:8883", std::nullopt, std::nullopt, "::1", "::1", true},
        {"insecure turns verification off", "127.0.0.1:8883", std::nullopt, true, "127.0.0.1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::BridgeConfig config;
        config.tls_server_name = c.server_name;
        config.insecure = c.insecure;
        auto tls = build_tls_config(config, c.address);
        ASSERT_TRUE(tls) << tls.error().to_string();
        EXPECT_EQ(tls->hostname, c.hostname);
        EXPECT_EQ(tls->addr.address().to_string(), c.ip);
        EXPECT_EQ(tls->addr.port(), 8883);
        EXPECT_EQ(tls->verify_server_cert, c.verify);
    }
}

TEST(BridgeTls, SettingsThatCannotBeBuilt) {
    struct Case {
        const char* name;
        const char* address;
        std::optional<std::string> ca_file, cert_file;
        std::string starts_with;
    };
    const Case cases[] = {
        {"no port", "127.0.0.1", std::nullopt, std::nullopt, "Configuration error: Invalid address: "},
        {"bracketed without port", "[::1]", std::nullopt, std::nullopt, "Configuration error: Invalid address: "},
        {"missing CA file, before the certificate", "127.0.0.1:8883", "/nonexistent/ca.pem", "/nonexistent/c.pem",
         "Configuration error: Failed to load CA cert: "},
        {"missing client certificate", "127.0.0.1:8883", std::nullopt, "/nonexistent/c.pem",
         "Configuration error: Failed to load client cert: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::BridgeConfig config;
        config.ca_file = c.ca_file;
        config.client_cert_file = c.cert_file;
        auto tls = build_tls_config(config, c.address);
        ASSERT_FALSE(tls);
        EXPECT_TRUE(tls.error().to_string().starts_with(c.starts_with)) << tls.error().to_string();
    }
}

}  // namespace
}  // namespace quenlo::broker::bridge
