/*
 * Checks the schedule arithmetic on fixed times, then real ticks and the period floor inside
 * coroutines on a Runtime.
 */
#include "runtime/interval.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Interval, NextTickSkipsMissedTicks) {
    const SteadyTime t0{1000s};
    struct Case {
        const char* name;
        SteadyDuration now_after_tick;
        SteadyDuration next_after_tick;
    };
    // Both durations are offsets from t0. At 95 s, k goes from 9 to 10, giving 100 s; at 10 s the
    // early return keeps that point, as a tick due right now is not missed.
    const Case cases[] = {
        {"on time: one period later", 1s, 10s},
        {"right at the next tick", 10s, 10s},
        {"one tick missed: the one after", 12s, 20s},
        {"many missed: no burst, next point of the schedule", 95s, 100s},
        {"exactly on a later point", 30s, 30s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_tick_after(t0, 10s, t0 + c.now_after_tick), t0 + c.next_after_tick) << c.name;
    }
}

TEST(Interval, FirstTickAtOnceThenOnePeriodLater) {
    Runtime rt(1);
    auto [first, second] = rt.block_on([]() -> asio::awaitable<std::pair<SteadyDuration, SteadyDuration>> {
        Interval every(co_await asio::this_coro::executor, 40ms);
        const auto start = Clock::now();
        co_await every.tick();
        const auto first = Clock::now() - start;
        co_await every.tick();
        co_return std::pair{first, Clock::now() - start};
    }());
    // Half a period, so a first tick that waited for the timer would fail here.
    EXPECT_LT(first, 20ms);
    // Holds however late the task runs: start is read before the first tick sets the origin, so
    // the deadline is at least 40 ms after it.
    EXPECT_GE(second, 40ms);
    EXPECT_LT(second, 1s);
}

TEST(Interval, ZeroPeriodIsRaisedToAMillisecond) {
    Runtime rt(1);
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<SteadyDuration> {
        Interval every(co_await asio::this_coro::executor, 0s);
        co_return every.period();
    }()),
              SteadyDuration(1ms));
}

}  // namespace
}  // namespace quenlo::runtime
