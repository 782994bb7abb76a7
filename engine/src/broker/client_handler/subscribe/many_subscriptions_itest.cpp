// One client with a hundred thousand subscriptions and a stored session: its
// SUBSCRIBE packets cost what they carry, not what the client holds already,
// and the other clients are served meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "broker/client_handler/loopback_acceptor.hpp"
#include "broker/client_handler/raw_client.hpp"
#include "test_support/temp_dir.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using codec::QoS;

constexpr std::size_t kSubscriptions = 100'000;

// Runs `subscribe` (a client making its subscriptions) while another client
// is answered, then checks that the router and the stored session hold them
// all. A generous bound on the whole: a quadratic cost would not end in hours.
void subscribe_while_served(test::TestBroker& broker, test::LoopbackAcceptor& acceptor, const std::string& id,
                            std::function<void(test::RawClient&)> subscribe, std::size_t count = kSubscriptions) {
    auto subscribing = std::async(std::launch::async, [&] {
        test::RawClient client(acceptor.port(), id, false);
        subscribe(client);
    });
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

    EXPECT_EQ(broker.ctx.router->client_subscription_count(id), count);
    const auto stored = broker.rt.block_on(broker.ctx.storage->get_session(id));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->subscriptions.size(), count);
}

TEST(ManySubscriptionsTest, AHundredThousandSubscriptionsOfOneClient) {
    test::TestBroker broker;  // with storage: every SUBSCRIBE updates the stored session
    test::LoopbackAcceptor acceptor(broker);
    constexpr int kPackets = 100;
    constexpr int kFiltersPerPacket = 1000;
    subscribe_while_served(broker, acceptor, "many", [](test::RawClient& client) {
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
}

// Real clients subscribe one filter per packet. With either backend the
// session's record takes each one without being copied whole, and the file
// backend writes the session back instead of once per packet: the files
// written stay a handful, not one per SUBSCRIBE.
TEST(ManySubscriptionsTest, ManyOneFilterPackets) {
    for (const bool files : {false, true}) {
        SCOPED_TRACE(files ? "file backend" : "memory backend");
        test_support::TempDir dir;
        test::TestBroker broker({}, true, 2, files ? dir.path() : std::filesystem::path{});
        test::LoopbackAcceptor acceptor(broker);
        constexpr std::size_t kWindow = 1000;  // packets sent before their SUBACKs are read
        // A packet each costs the sanitized build far more than a thousand
        // filters in one: a fifth of the count keeps the test within CI's
        // bounds, and the file backend's write count shows a per-packet cost
        // at any count.
        constexpr std::size_t kPackets = kSubscriptions / 5;
        subscribe_while_served(broker, acceptor, "one-by-one", [](test::RawClient& client) {
            for (std::size_t sent = 0; sent < kPackets; sent += kWindow) {
                for (std::size_t i = sent; i < sent + kWindow; ++i)
                    client.send(test::make_subscribe(static_cast<std::uint16_t>(i % 65535 + 1),
                                                     "dev/" + std::to_string(i) + "/+", QoS::AtLeastOnce));
                client.read(5 * kWindow);  // SUBACKs of one code each
            }
        }, kPackets);
        if (files) {
            EXPECT_LE(broker.ctx.storage->file()->files().session_writes(), 3u);
        }
    }
}

}  // namespace
}  // namespace quenlo::broker::client_handler
