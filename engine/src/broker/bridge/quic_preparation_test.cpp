/*
 * Runs prepare_quic_pass on a client object and reads back what it left there: the insecure flag,
 * the QUIC settings and whether TLS settings are held. One test covers the options without files,
 * the other the reading of PEM files from a temporary directory, including reads that fail and a
 * certificate the client refuses.
 */
#include "broker/bridge/quic_preparation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/testing/made_up_pem.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace fs = std::filesystem;
using config::BridgeProtocol;

// The insecure flag and the QUIC settings the pass leaves in the client.
TEST(QuicPreparation, InsecureFlagAndQuicSettings) {
    struct Case {
        const char* name;
        BridgeProtocol protocol;
        std::optional<bool> insecure;
        bool client_insecure;
    };
    // Plain quic turns the flag on even against an explicit false; quicsecure needs an explicit
    // true, so unset and false both leave it off.
    const Case cases[] = {
        {"quic", BridgeProtocol::quic, std::nullopt, true},
        {"quic, insecure false", BridgeProtocol::quic, false, true},
        {"quicsecure", BridgeProtocol::quicsecure, std::nullopt, false},
        {"quicsecure, insecure false", BridgeProtocol::quicsecure, false, false},
        {"quicsecure, insecure true", BridgeProtocol::quicsecure, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::BridgeConfig config;
        config.insecure = c.insecure;
        config.quic_stream_strategy = config::QuicStreamStrategy::data_per_topic;
        config.quic_max_streams = 16;
        client::MqttClient client("quic");
        client.set_quic_settings({.datagrams = true});  // an earlier setting stays where none is configured
        ASSERT_TRUE(prepare_quic_pass(config, c.protocol, client));
        EXPECT_EQ(client.insecure(), c.client_insecure);
        // Strategy and stream limit come from the configuration, datagrams from the client's
        // earlier setting, and flow headers, set by neither, stay empty.
        EXPECT_EQ(client.quic_settings(),
                  (client::QuicSettings{"data_per_topic", std::nullopt, true, std::uint64_t{16}}));
    }
}

// The files are read before any attempt; one that cannot be read ends the pass.
TEST(QuicPreparation, TlsFilesAreReadFirst) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("quenlo_quic_prep_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string(),
                      ca = (dir / "ca.pem").string(), missing = (dir / "missing.pem").string();
    // Each temporary stream closes at the end of its statement, so the text is written out before
    // the file is read.
    std::ofstream(cert) << client::testing::kCertPem;
    std::ofstream(key) << client::testing::kKeyPem;
    std::ofstream(ca) << client::testing::kCertPem;
    struct Case {
        const char* name;
        std::optional<std::string> cert, key, ca;
        std::string error;  // "": the pass goes on
        bool stored;        // the client holds TLS settings afterwards
    };
    // A failing case misses one file only, so its error names that file whatever the reading
    // order.
    const Case cases[] = {
        {"no files", std::nullopt, std::nullopt, std::nullopt, "", false},
        {"all three", cert, key, ca, "", true},
        {"CA alone", std::nullopt, std::nullopt, ca, "", true},
        {"certificate without key: refused by the client, the pass goes on", cert, std::nullopt, std::nullopt, "",
         false},
        {"missing certificate", missing, key, ca,
         "Configuration error: Failed to read client cert file " + missing + ": No such file or directory", false},
        {"missing key", cert, missing, ca,
         "Configuration error: Failed to read client key file " + missing + ": No such file or directory", false},
        {"missing CA", cert, key, missing,
         "Configuration error: Failed to read CA cert file " + missing + ": No such file or directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::BridgeConfig config;
        config.client_cert_file = c.cert;
        config.client_key_file = c.key;
        config.ca_file = c.ca;
        // A new client per case, so TLS settings from an earlier case cannot be mistaken for this
        // one's.
        client::MqttClient client("quic");
        auto prepared = prepare_quic_pass(config, BridgeProtocol::quicsecure, client);
        if (c.error.empty()) {
            EXPECT_TRUE(prepared) << prepared.error().to_string();
        } else {
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error().to_string(), c.error);
        }
        // After a failed read this is false even when the other files were readable, as nothing is
        // handed over until all are read.
        EXPECT_EQ(client.tls_config().has_value(), c.stored);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quenlo::broker::bridge
