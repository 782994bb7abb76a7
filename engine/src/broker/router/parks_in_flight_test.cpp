// A registering connection's wait for the offline-queue writes of its client:
// it ends when the last of them is released, and only writes of that client
// count.

#include "broker/router/parks_in_flight.hpp"
#include "broker/router/parks_settled.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "runtime/runtime.hpp"

namespace quenlo::broker::router {
namespace {

using namespace std::chrono_literals;

TEST(ParksInFlight, SettledWaitsForEveryTicketOfItsClientOnly) {
    runtime::Runtime rt(1);
    auto parks = std::make_shared<ParksInFlight>();
    auto first = parks->take("a");
    auto second = parks->take("a");
    auto other = parks->take("b");

    std::atomic<bool> done{false};
    auto waiting = std::async(std::launch::async, [&] {
        rt.block_on(settled(*parks, "a"));
        done = true;
    });
    rt.block_on(settled(*parks, "c"));  // nothing in flight: at once
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

    first = {};
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "one write of the client is still out";

    // A moved ticket still counts once, and stops counting where it went.
    ParksInFlight::Ticket moved = std::move(second);
    second = {};
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

    moved = {};
    EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(done) << "the other client's write does not hold it";
}

}  // namespace
}  // namespace quenlo::broker::router
