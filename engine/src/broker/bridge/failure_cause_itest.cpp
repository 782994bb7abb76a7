// What a bridge that keeps failing tells its operator: the cause, naming the
// file or the packet and what was wrong, once when it appears and once when
// it changes, while the loop's own lines go on at every attempt. The remote
// is a scripted one (FakeRemote) or none at all (TLS settings that cannot be
// built); a Vantrel started here (in-process) runs the bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "broker/bridge/test_bridge_broker.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "client/testing/fake_remote.hpp"
#include "client/testing/mosquitto_broker.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

using namespace std::chrono_literals;
using server::testing::eventually;
using server::testing::loopback_config;
using server::testing::TestBroker;
using testing::kConnection;
using testing::report_of;

// Attempts a tenth of a second apart, no jitter, inbound and outbound.
config::BridgeConfig failing_bridge(std::uint16_t port) {
    auto c = testing::quick_bridge_config("vantrel_bridge", "vantrel_bridge", "127.0.0.1:" + std::to_string(port));
    c.protocol_version = config::BridgeProtocolVersion::mqttv311;
    c.max_reconnect_delay = config::Duration::from_millis(100);
    c.topics = {{"down/#", config::TopicDirection::in, config::QoS::AtLeastOnce, {}, {}},
                {"up/#", config::TopicDirection::out, config::QoS::AtLeastOnce, {}, {}}};
    return c;
}

std::vector<std::string> lines(const log::Capture& logs, log::Level level, std::string_view starting) {
    std::vector<std::string> found;
    for (const auto& e : logs.events())
        if (e.level == level && e.target == kConnection && e.message.starts_with(starting)) found.push_back(e.message);
    return found;
}

// Every ERROR line, with its target.
std::vector<std::string> errors(const log::Capture& logs) {
    std::vector<std::string> found;
    for (const auto& e : logs.events())
        if (e.level == log::Level::Error) found.push_back(std::string(e.target) + ": " + e.message);
    return found;
}

// The loop's own WARN of each failed cycle.
std::size_t failed_attempts(const log::Capture& logs) {
    return lines(logs, log::Level::Warn, "Bridge 'vantrel_bridge' connection attempt ").size();
}

TEST(BridgeFailureCause, AnUnusableCaFileIsNamedOnceAndAgainWhenWhatIsWrongChanges) {
    log::Capture logs(log::Level::Info);
    const std::string ca = "/tmp/quenlo-bridge-cause-" + std::to_string(::getpid()) + "-ca.pem";
    std::remove(ca.c_str());
    auto bridge = failing_bridge(client::testing::free_loopback_port());
    bridge.protocol = config::BridgeProtocol::tls;
    bridge.use_tls = true;
    bridge.ca_file = ca;
    auto c = loopback_config();
    c.bridges = {bridge};
    TestBroker local;
    ASSERT_TRUE(local.start(c));

    const std::string missing = "Bridge 'vantrel_bridge' cannot connect: CA file " + ca +
                                " cannot be read: No such file or directory";
    ASSERT_TRUE(eventually([&] { return failed_attempts(logs) >= 3; }));
    EXPECT_EQ(lines(logs, log::Level::Error, "Bridge 'vantrel_bridge' cannot connect: "),
              std::vector<std::string>{missing});
    // The loop's own line stays as it was.
    EXPECT_EQ(lines(logs, log::Level::Warn,
                    "Bridge 'vantrel_bridge' connection attempt 1 failed: Connection failed: All protocols failed "
                    "for bridge 'vantrel_bridge', retrying in 100ms")
                  .size(),
              1u);

    std::ofstream(ca) << "this is no certificate\n";
    const std::size_t before = failed_attempts(logs);
    ASSERT_TRUE(eventually([&] { return failed_attempts(logs) >= before + 3; }));
    const std::vector<std::string> expected{
        missing, "Bridge 'vantrel_bridge' cannot connect: CA file " + ca + " holds no PEM certificate"};
    EXPECT_EQ(lines(logs, log::Level::Error, "Bridge 'vantrel_bridge' cannot connect: "), expected);
    local.stop();
    std::remove(ca.c_str());
}

// A remote broker that takes the bridge and then sends what it must not, or
// closes, the same way at every connection.
TEST(BridgeFailureCause, WhatARemoteDidToEndTheConnectionIsSaidOnce) {
    struct Case {
        const char* name;
        bool subscribed;  // the remote answers SUBSCRIBE before it acts
        std::vector<std::uint8_t> sent;  // then sends these bytes (none: closes)
        std::string said;
    };
    const Case cases[] = {
        {"a topic that is no UTF-8", true, {0x30, 0x06, 0x00, 0x04, 'd', 'o', 0xC3, 0x28},
         "Bridge 'vantrel_bridge' lost its connection to {}: PUBLISH from the remote broker: Malformed packet: "
         "Invalid UTF-8 string"},
        {"a wildcard topic", true, {0x30, 0x08, 0x00, 0x06, 'd', 'o', 'w', 'n', '/', '#'},
         "Bridge 'vantrel_bridge' lost its connection to {}: PUBLISH from the remote broker: Invalid topic name: "
         "down/#"},
        {"closed right after CONNACK", false, {},
         "Bridge 'vantrel_bridge' lost its connection to {} before subscribing: the remote broker closed the "
         "connection"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        log::Capture logs(log::Level::Info);
        client::testing::FakeRemote remote;
        const std::string address = "127.0.0.1:" + std::to_string(remote.port());
        auto c = loopback_config();
        c.bridges = {failing_bridge(remote.port())};
        TestBroker local;
        ASSERT_TRUE(local.start(c));
        for (int connection = 0; connection < 3; ++connection) {
            ASSERT_TRUE(remote.accept());
            remote.send(codec::ConnackPacket{});
            if (tc.subscribed) {
                auto subscribe = remote.next();
                ASSERT_TRUE(subscribe && std::holds_alternative<codec::SubscribePacket>(*subscribe));
                remote.send(codec::SubackPacket{std::get<codec::SubscribePacket>(*subscribe).packet_id,
                                                 {codec::ReasonCode::GrantedQoS1}, {}});
            }
            if (tc.sent.empty()) {
                remote.drop();
            } else {
                remote.send_bytes(tc.sent);
                EXPECT_TRUE(remote.closes_within(5s)) << "the bridge's client ends the connection";
            }
        }
        ASSERT_TRUE(remote.accept()) << "the bridge came back after the third connection";
        const std::string said = fmt::format(fmt::runtime(tc.said), address);
        EXPECT_EQ(lines(logs, log::Level::Warn, "Bridge 'vantrel_bridge' lost its connection"),
                  std::vector<std::string>{said});
        if (!tc.subscribed) {
            // One line for the cause: neither the client nor the bridge adds an ERROR per attempt.
            EXPECT_EQ(errors(logs), std::vector<std::string>{});
        }
        local.stop();
    }
}

}  // namespace
}  // namespace quenlo::broker::bridge
