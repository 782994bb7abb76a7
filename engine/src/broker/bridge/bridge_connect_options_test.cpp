/*
 * Checks how a bridge's settings become the client's CONNECT options, and which protocols are
 * tried after the configured one. Both functions under test are pure conversions, so no connection
 * is made.
 */
#include "broker/bridge/bridge_connect_options.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::bridge {
namespace {

using config::BridgeProtocol;
using config::BridgeProtocolVersion;

// First the protocol version alone, then one configuration that is changed step by step, so later
// checks build on earlier assignments.
TEST(BridgeConnectOptions, ConnectFromTheConfiguration) {
    struct Case {
        BridgeProtocolVersion version;
        bool v5;
    };
    // Only mqttv311 turns MQTT 5.0 off; mqttv31 is expected to connect with 5.0 as well.
    for (const auto& c : {Case{BridgeProtocolVersion::mqttv31, true}, Case{BridgeProtocolVersion::mqttv311, false},
                          Case{BridgeProtocolVersion::mqttv50, true}}) {
        config::BridgeConfig config;
        config.protocol_version = c.version;
        EXPECT_EQ(build_connect_options(config).protocol_v5, c.v5);
    }

    config::BridgeConfig config;
    config.name = "edge";
    config.client_id = "edge-1";
    // Zero, which in MQTT means no keep-alive, must pass through unchanged.
    config.keepalive = 0;
    config.clean_start = true;
    config.username = "u";
    // The password is carried as UTF-8 bytes: two characters become three bytes, since ä is
    // encoded as C3 A4.
    config.password = "pä";
    auto o = build_connect_options(config);
    EXPECT_EQ(o.client_id, "edge-1");
    EXPECT_EQ(o.keep_alive, std::chrono::seconds(0));
    EXPECT_TRUE(o.clean_start);
    EXPECT_EQ(o.username, "u");
    EXPECT_EQ(o.password, (std::vector<std::uint8_t>{'p', 0xC3, 0xA4}));
    // try_private has not been set at this point, so its default must be on for the property to
    // appear.
    EXPECT_EQ(o.user_properties, (std::vector<std::pair<std::string, std::string>>{{"bridge", "edge"}}));
    EXPECT_FALSE(o.reconnect.enabled);  // the bridge reconnects itself
    EXPECT_FALSE(o.session_expiry_interval);  // a clean session ends with its connection
    config.try_private = false;
    EXPECT_TRUE(build_connect_options(config).user_properties.empty());
    // Turning clean start off must bring the expiry interval that was absent above.
    config.clean_start = false;
    EXPECT_EQ(build_connect_options(config).session_expiry_interval, kSessionNeverExpires);
}

// With fallback_tcp, tcp is appended only if the list lacks it: tls becomes tls, tcp, while tcp,
// tls keeps its order and gains nothing. A repeated tls stays repeated.
TEST(BridgeConnectOptions, FallbackProtocols) {
    struct Case {
        std::vector<BridgeProtocol> configured;
        bool fallback_tcp;
        std::vector<BridgeProtocol> tried;
    };
    const Case cases[] = {
        {{}, false, {}},
        {{}, true, {BridgeProtocol::tcp}},
        {{BridgeProtocol::tls}, true, {BridgeProtocol::tls, BridgeProtocol::tcp}},
        {{BridgeProtocol::tcp, BridgeProtocol::tls}, true, {BridgeProtocol::tcp, BridgeProtocol::tls}},
        {{BridgeProtocol::tls, BridgeProtocol::tls}, false, {BridgeProtocol::tls, BridgeProtocol::tls}},
    };
    for (const auto& c : cases) {
        config::BridgeConfig config;
        config.fallback_protocols = c.configured;
        config.fallback_tcp = c.fallback_tcp;
        EXPECT_EQ(fallback_protocols_to_try(config), c.tried);
    }
}

}  // namespace
}  // namespace quenlo::broker::bridge
