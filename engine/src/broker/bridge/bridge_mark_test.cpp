#include "broker/bridge/bridge_mark.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/client_errors.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

using codec::ReasonCode;

TEST(BridgeMark, OnlyTheFailuresOfABrokerThatDoesNotTakeTheMarkRefuseIt) {
    struct Case {
        const char* name;
        MqttError error;
        bool refuses;
    };
    const Case cases[] = {
        {"CONNACK return code 1", client::connection_refused(ReasonCode::UnsupportedProtocolVersion), true},
        {"closed before the CONNACK", MqttError(ErrorKind::ClientClosed), true},
        {"closed by the peer", MqttError(ErrorKind::ConnectionClosedByPeer), true},
        {"reset before the CONNACK", MqttError::io("Connection reset by peer", IoCause::Reset), true},
        {"stream ended before the CONNACK", MqttError::io("End of file", IoCause::EndOfStream), true},
        {"an MQTT 5.0 CONNACK read as 3.1.1", MqttError::malformed("Invalid CONNACK return code: 132"), true},
        {"bad user name or password", client::connection_refused(ReasonCode::BadUserNameOrPassword), false},
        {"not authorised", client::connection_refused(ReasonCode::NotAuthorized), false},
        {"server unavailable", client::connection_refused(ReasonCode::ServerUnavailable), false},
        {"nobody listens", MqttError::connection("TCP connect failed: Connection refused"), false},
        {"TLS handshake failed", MqttError::connection("TLS connect failed: certificate verify failed"), false},
        {"no answer in time", MqttError(ErrorKind::Timeout), false},
        {"some other I/O failure", MqttError::io("Broken pipe"), false},
        {"closed on this side", MqttError::io("Shut down", IoCause::StreamClosed), false},
    };
    for (const auto& c : cases) EXPECT_EQ(refuses_bridge_mark(c.error), c.refuses) << c.name;
}

TEST(BridgeMark, OfferedOverMqtt311WithTryPrivate) {
    struct Case {
        config::BridgeProtocolVersion version;
        bool try_private;
        bool offered;
    };
    const Case cases[] = {
        {config::BridgeProtocolVersion::mqttv311, true, true},
        {config::BridgeProtocolVersion::mqttv311, false, false},
        {config::BridgeProtocolVersion::mqttv50, true, false},  // the property says it there
        {config::BridgeProtocolVersion::mqttv31, true, false},  // which speaks MQTT 5.0 too
    };
    for (const auto& c : cases) {
        config::BridgeConfig config;
        config.protocol_version = c.version;
        config.try_private = c.try_private;
        BridgeMark mark(config);
        EXPECT_EQ(mark.offered("127.0.0.1:1884"), c.offered);
        // Without the mark a close is no refusal of it: nothing to fall back from.
        EXPECT_EQ(mark.refused(MqttError(ErrorKind::ClientClosed)), c.offered);
    }
}

// A broker that refused the mark and took the plain level gets the plain level
// from then on; the other brokers of the bridge still get the mark. The
// fallback is logged once. A refusal alone changes nothing: the plain CONNECT
// may fail as well (the broker restarting, or out of room).
TEST(BridgeMark, ARefusalIsRememberedForThatBrokerAlone) {
    log::Capture logs;
    config::BridgeConfig config;
    config.name = "edge";
    config.protocol_version = config::BridgeProtocolVersion::mqttv311;
    BridgeMark mark(config);
    const std::string primary = "127.0.0.1:1884", backup = "127.0.0.1:1885";

    EXPECT_FALSE(mark.refused(client::connection_refused(ReasonCode::NotAuthorized))) << "another reason";
    EXPECT_FALSE(mark.refused(MqttError(ErrorKind::Timeout)));
    const MqttError refusal = client::connection_refused(ReasonCode::UnsupportedProtocolVersion);
    EXPECT_TRUE(mark.refused(refusal));
    EXPECT_TRUE(mark.offered(primary)) << "until the plain CONNECT is taken";

    mark.keep_plain(primary, refusal);
    EXPECT_FALSE(mark.offered(primary));
    EXPECT_TRUE(mark.offered(backup));
    mark.keep_plain(primary, MqttError(ErrorKind::ClientClosed));
    EXPECT_FALSE(mark.offered(primary));

    const auto events = logs.events();
    const auto fallbacks = std::ranges::count_if(events, [](const log::Event& e) {
        return e.level == log::Level::Warn && e.message.starts_with("Bridge 'edge' remote broker 127.0.0.1:1884 does not take");
    });
    EXPECT_EQ(fallbacks, 1);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "quenlo::broker::bridge::connection",
                              "Bridge 'edge' remote broker 127.0.0.1:1884 does not take the bridge mark (Connection "
                              "refused: UnsupportedProtocolVersion); connecting with the plain protocol level"));
}

}  // namespace
}  // namespace quenlo::broker::bridge
