// One client with a hundred thousand subscriptions and a stored session: its
// SUBSCRIBE packets cost what they carry, not what the client holds already,
// and the other clients are served meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "broker/client_handler/loopback_acceptor.hpp"
#include "broker/client_handler/raw_client.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using codec::QoS;

TEST(ManySubscriptionsTest, AHundredThousandSubscriptionsOfOneClient) {
    test::TestBroker broker;  // with storage: every SUBSCRIBE updates the stored session
    test::LoopbackAcceptor acceptor(broker);
    constexpr int kPackets = 100;
    constexpr int kFiltersPerPacket = 1000;

    auto subscribing = std::async(std::launch::async, [&] {
        test::RawClient client(acceptor.port(), "many", false);
        for (int p = 0; p < kPackets; ++p) {
            codec::SubscribePacket subscribe;
            subscribe.packet_id = static_cast<std::uint16_t>(p + 1);
            for (int f = 0; f < kFiltersPerPacket; ++f)
                subscribe.subscriptions.push_back(
                    {"dev/" + std::to_string(p) + "/" + std::to_string(f) + "/+", {QoS::AtLeastOnce, false, false, 0}});
            client.send(subscribe);
            client.read(1 + 2 + 2 + kFiltersPerPacket);  // the SUBACK: type, length, packet id, codes
        }
    });
    // Another client is answered while they are made. A generous bound on
    // the whole: a quadratic cost would not end in hours.
    test::RawClient other(acceptor.port(), "other");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (subscribing.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        other.send(codec::PingreqPacket{});
        other.read(2);
        std::this_thread::sleep_for(20ms);
    }
    if (subscribing.wait_for(0ms) != std::future_status::ready) {
        broker.ctx.shutdown.trigger();  // the client's reads fail, and it ends
        FAIL() << "the subscriptions were not made within two minutes";
    }
    subscribing.get();

    EXPECT_EQ(broker.ctx.router->client_subscription_count("many"), std::size_t{kPackets * kFiltersPerPacket});
    const auto stored = broker.rt.block_on(broker.ctx.storage->get_session("many"));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->subscriptions.size(), std::size_t{kPackets * kFiltersPerPacket});
}

}  // namespace
}  // namespace quenlo::broker::client_handler
