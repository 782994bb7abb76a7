#pragma once
// A periodic timer for the engine's periodic tasks: the first tick completes at
// once, then one tick every period on a fixed schedule. Ticks missed while the
// task was busy are skipped, not delivered in a burst: the next tick is the next
// point of the schedule that is still ahead.
//
//   Interval every(co_await boost::asio::this_coro::executor, 5s);
//   for (;;) { co_await every.tick(); co_await storage.flush(); }
//
// tick() is cancellable; a cancelled tick leaves the schedule unchanged.
//
// Thread safety: none; an Interval belongs to the one task that ticks it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quenlo::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// The tick after the one scheduled at `scheduled`, given the time `now`: the
// first point scheduled + k * period (k >= 1) that is not before `now`.
SteadyTime next_tick_after(SteadyTime scheduled, SteadyDuration period, SteadyTime now);

class Interval {
public:
    // A period of zero or less is taken as 1 ms.
    Interval(const boost::asio::any_io_executor& ex, SteadyDuration period);
    ~Interval();
    Interval(Interval&&) noexcept;
    Interval& operator=(Interval&&) noexcept;

    SteadyDuration period() const noexcept;
    boost::asio::awaitable<void> tick();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::runtime
