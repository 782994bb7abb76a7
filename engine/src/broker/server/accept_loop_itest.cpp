// The accept loop under a crowd: connections that queue up faster than one
// accept at a time can take them are taken in bursts, and every one of them
// is served.
#include "broker/server/mqtt_broker.hpp"
#include "broker/server/testing/test_broker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenlo::broker::server {
namespace {

using testing::RawClient;
using testing::TestBroker;

TEST(AcceptLoop, EveryConnectionOfACrowdIsServed) {
    constexpr int kCrowd = 300;
    TestBroker broker;
    ASSERT_TRUE(broker.start(testing::loopback_config()));
    const std::uint16_t port = broker.port(ListenerKind::Tcp);

    // All of them connect (the kernel completes the handshakes) and send their
    // CONNECT before any answer is read, so the listener's queue fills up.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<RawClient>(port));
        crowd.back()->send_connect("crowd-" + std::to_string(i), i % 2 == 0);
    }
    int answered = 0;
    for (auto& client : crowd) {
        const auto connack = client->read_packet();
        if (connack && (*connack)[0] == 0x20) ++answered;
    }
    EXPECT_EQ(answered, kCrowd);
}

}  // namespace
}  // namespace quenlo::broker::server
