// The client before it connects: what construction logs and sets, and the
// settings a bridge may store in it.
#include "client/mqtt_client.hpp"

#include <gtest/gtest.h>

#include "client/direct/client_state.hpp"
#include "client/testing/made_up_pem.hpp"
#include "log/log.hpp"

namespace quenlo::client {
namespace {

using namespace std::chrono_literals;

TEST(MqttClientConstruction, NewLogsAndKeepsTheDefaults) {
    // The capture starts before the client because construction itself emits the events checked
    // here.
    log::Capture capture;
    MqttClient client("bridge-7");
    const auto events = capture.events();
    // Fatal on a mismatch, since the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Trace);
    EXPECT_EQ(events[0].target, "quenlo::client::builders");
    EXPECT_EQ(events[0].rendered(), "MQTT CLIENT - new() method called client_id=bridge-7");
    EXPECT_EQ(events[1].message, "MQTT CLIENT - with_options() method called");

    EXPECT_EQ(client.client_id(), "bridge-7");
    const auto options = client.state().options_copy();
    EXPECT_EQ(options.keep_alive, 60s);
    EXPECT_TRUE(options.clean_start);
    EXPECT_TRUE(options.protocol_v5);
    EXPECT_TRUE(options.reconnect.enabled);
    EXPECT_EQ(options.reconnect.initial_delay, 1s);
    EXPECT_EQ(options.reconnect.max_delay, 60s);
    EXPECT_EQ(options.reconnect.backoff_multiplier, 20u);
    EXPECT_FALSE(options.reconnect.max_attempts);
    EXPECT_FALSE(options.codec_registry);
    EXPECT_FALSE(client.insecure());
    EXPECT_EQ(client.quic_settings(), QuicSettings{});

    // Error recovery has its own delays beside the reconnect ones: it starts at 100 ms instead of
    // 1 s and is capped at 30 s instead of 60 s.
    const ErrorRecoveryConfig recovery = client.error_recovery();
    // Vectors compare element by element, so the order counts too; 5 and 6 are not among the
    // defaults.
    EXPECT_EQ(recovery.recoverable_categories, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 7}));
    EXPECT_EQ(recovery.initial_delay, 100ms);
    EXPECT_EQ(recovery.max_delay, 30s);
    EXPECT_EQ(recovery.backoff_multiplier, 2.0);
    EXPECT_EQ(recovery.max_retries, 3u);
    EXPECT_TRUE(recovery.enabled);
}

// TLS settings from PEM texts: stored when they can be built, otherwise
// logged and the earlier settings kept.
TEST(MqttClientTlsSettings, FromPemTexts) {
    // One certificate text serves as client certificate, as CA and, in the last case, as a key
    // text with no private key in it.
    const std::string cert(testing::kCertPem), key(testing::kKeyPem);
    struct Case {
        const char* name;
        std::optional<std::string> cert, key, ca;
        std::vector<std::string> logged;  // in order
        bool stored;
    };
    // The first logged line reports only which texts were given: the last case logs "key: true"
    // for a certificate passed as the key, and fails once no private key is found in it.
    const Case cases[] = {
        {"CA only", std::nullopt, std::nullopt, cert,
         {"set_tls_config called - cert: false, key: false, ca: true", "Loaded CA cert, has 1 certs", "TLS config stored"},
         true},
        {"certificate and key", cert, key, std::nullopt,
         {"set_tls_config called - cert: true, key: true, ca: false", "Loaded client cert and key", "TLS config stored"},
         true},
        {"certificate without its key", cert, std::nullopt, std::nullopt,
         {"set_tls_config called - cert: true, key: false, ca: false",
          "Failed to set TLS config: Configuration error: Client certificate and key must be set together"},
         false},
        {"a key that is no key", cert, cert, std::nullopt,
         {"set_tls_config called - cert: true, key: true, ca: false",
          "Failed to set TLS config: Protocol error: No private keys found in PEM bytes"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case starts without TLS settings, so a config stored by one case
        // cannot pass for the next. It is built before the capture to keep its construction events
        // out of the compared list.
        MqttClient client("tls");
        log::Capture capture(log::Level::Debug);
        client.set_tls_config(c.cert, c.key, c.ca);
        std::vector<std::string> logged;
        for (const auto& e : capture.events()) {
            EXPECT_EQ(e.target, "quenlo::client::builders");
            logged.push_back(e.message);
        }
        EXPECT_EQ(logged, c.logged);
        // Held while the settings are read; declared after the client, the lock is released before
        // the client and its mutex are destroyed.
        std::lock_guard lock(client.state().mutex);
        // Fatal, because the checks below dereference the optional.
        ASSERT_EQ(client.state().tls_config.has_value(), c.stored);
        if (c.stored) {
            EXPECT_EQ(client.state().tls_config->ca_certs.has_value(), c.ca.has_value());
            EXPECT_EQ(client.state().tls_config->client_key.has_value(), c.key.has_value());
        }
    }
}

}  // namespace
}  // namespace quenlo::client
