// The client's packet identifiers: one space, taken from its outgoing window
// under its lock, by callers on any thread. Its window of the server's QoS 2
// messages, held to the Receive Maximum its CONNECT sends.
#include "client/direct/client_state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quenlo::client::direct {
namespace {

TEST(ClientPacketIds, ExhaustionFailsUntilOneIsReleased) {
    ClientState state(ConnectOptions("c"));
    for (int i = 0; i < 65535; ++i) ASSERT_TRUE(reserve_packet_id(state));
    auto none = reserve_packet_id(state);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Packet ID exhausted");
    release_packet_id(state, 40000);
    release_packet_id(state, 40000);  // twice: no effect
    EXPECT_EQ(reserve_packet_id(state), 40000);
    EXPECT_FALSE(reserve_packet_id(state));
}

TEST(ClientPacketIds, ConcurrentReservationsAreDistinct) {
    ClientState state(ConnectOptions("c"));
    std::vector<std::vector<std::uint16_t>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got) {
        threads.emplace_back([&state, &g] {
            for (int i = 0; i < 5000; ++i) g.push_back(*reserve_packet_id(state));
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint16_t> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 20000u);
    EXPECT_FALSE(all.contains(0));
}

TEST(ClientReceivedWindow, HoldsToTheReceiveMaximumOurConnectSends) {
    struct Case {
        std::optional<std::uint16_t> sent;
        std::uint16_t limit;
    };
    for (const Case c : {Case{std::nullopt, 65535}, Case{0, 65535}, Case{5, 5}}) {
        ConnectOptions options("c");
        options.receive_maximum = c.sent;
        ClientState state(options);
        std::lock_guard lock(state.mutex);
        EXPECT_EQ(state.received.receive_maximum(), c.limit);
    }
}

}  // namespace
}  // namespace quenlo::client::direct
