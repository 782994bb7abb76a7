/*
 * Runs build_tls_config over two tables of bridge settings and checks what comes back. The first
 * table holds settings that work, and compares the server name, resolved address, port and
 * verification flag. The second holds settings that must fail, and compares both the
 * operator-facing error text and the separate cause. The addresses are loopback literals, so no
 * outcome depends on a name server, and nothing connects to a broker.
 */
#include "broker/bridge/bridge_tls.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quenlo::broker::bridge {
namespace {

TEST(BridgeTls, ServerNameAddressAndVerification) {
    struct Case {
        const char* name;
        const char* address;
        std::optional<std::string> server_name;
        // Three states matter here: unset and false both leave verification on, and only true
        // turns it off.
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
        // ASSERT rather than EXPECT, because the lines below dereference the result.
        ASSERT_TRUE(tls) << tls.error().to_string();
        EXPECT_EQ(tls->hostname, c.hostname);
        EXPECT_EQ(tls->addr.address().to_string(), c.ip);
        EXPECT_EQ(tls->addr.port(), 8883);
        EXPECT_EQ(tls->verify_server_cert, c.verify);
    }
}

TEST(BridgeTls, SettingsThatCannotBeBuilt) {
    // The process id keeps test processes running at the same time from sharing one file.
    const std::string garbage = "/tmp/quenlo-bridge-tls-" + std::to_string(::getpid()) + "-garbage.pem";
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // case reads it.
    std::ofstream(garbage) << "no PEM here\n";
    struct Case {
        const char* name;
        const char* address;
        std::optional<std::string> ca_file, cert_file, key_file;
        std::string starts_with;
        std::optional<std::string> cause;  // what an operator reads: the file and what was wrong
    };
    // One case names a CA file and a client certificate that are both missing. Its expected error
    // is the CA one, which fixes the order in which the files are loaded.
    const Case cases[] = {
        {"no port", "127.0.0.1", std::nullopt, std::nullopt, std::nullopt, "Configuration error: Invalid address: ",
         std::nullopt},
        {"bracketed without port", "[::1]", std::nullopt, std::nullopt, std::nullopt,
         "Configuration error: Invalid address: ", std::nullopt},
        {"missing CA file, before the certificate", "127.0.0.1:8883", "/nonexistent/ca.pem", "/nonexistent/c.pem",
         std::nullopt, "Configuration error: Failed to load CA cert: ",
         "CA file /nonexistent/ca.pem cannot be read: No such file or directory"},
        {"CA file that is no certificate", "127.0.0.1:8883", garbage, std::nullopt, std::nullopt,
         "Configuration error: Failed to load CA cert: ", "CA file " + garbage + " holds no PEM certificate"},
        {"CA file that is a directory", "127.0.0.1:8883", "/tmp", std::nullopt, std::nullopt,
         "Configuration error: Failed to load CA cert: ", "CA file /tmp cannot be read: Is a directory"},
        {"missing client certificate", "127.0.0.1:8883", std::nullopt, "/nonexistent/c.pem", std::nullopt,
         "Configuration error: Failed to load client cert: ",
         "client certificate file /nonexistent/c.pem cannot be read: No such file or directory"},
        {"client key that is no key", "127.0.0.1:8883", std::nullopt, std::nullopt, garbage,
         "Configuration error: Failed to load client key: ", "client key file " + garbage + " holds no PEM private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::BridgeConfig config;
        config.ca_file = c.ca_file;
        config.client_cert_file = c.cert_file;
        config.client_key_file = c.key_file;
        auto tls = build_tls_config(config, c.address);
        ASSERT_FALSE(tls);
        EXPECT_TRUE(tls.error().to_string().starts_with(c.starts_with)) << tls.error().to_string();
        // Compared whole, unlike the text above. The address errors expect no cause at all, since
        // no file is involved.
        EXPECT_EQ(tls.error().cause(), c.cause);
    }
    std::remove(garbage.c_str());
}

}  // namespace
}  // namespace quenlo::broker::bridge
