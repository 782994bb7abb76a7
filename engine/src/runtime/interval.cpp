/*
 * Ticks stay on a fixed grid: the first tick() only records its origin, and each later one waits
 * for a point from next_tick_after, then takes that deadline, not the wake-up time, as its new
 * base, so lateness does not add up.
 */
#include "runtime/interval.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quenlo::runtime {

namespace asio = boost::asio;

SteadyTime next_tick_after(SteadyTime scheduled, SteadyDuration period, SteadyTime now) {
    const SteadyTime next = scheduled + period;
    if (next >= now) return next;
    auto k = (now - scheduled) / period;  // whole periods already past
    // Division rounds down: 12 s into a 10 s period gives k = 1, raised to 2, but exactly 30 s
    // keeps k = 3.
    if (scheduled + k * period < now) ++k;
    return scheduled + k * period;
}

struct Interval::Impl {
    Impl(const asio::any_io_executor& ex, SteadyDuration p) : timer(ex), period(p) {}

    asio::steady_timer timer;
    SteadyDuration period;
    SteadyTime scheduled{};
    bool started = false;
    bool armed = false;  // `timer` holds the next tick's deadline
};

// The floor also keeps next_tick_after from dividing by zero.
Interval::Interval(const asio::any_io_executor& ex, SteadyDuration period)
    : impl_(std::make_unique<Impl>(ex, std::max<SteadyDuration>(period, std::chrono::milliseconds(1)))) {}

Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

SteadyDuration Interval::period() const noexcept { return impl_->period; }

asio::awaitable<void> Interval::tick() {
    Impl& s = *impl_;
    if (!s.started) {
        s.started = true;
        s.scheduled = std::chrono::steady_clock::now();
        co_return;
    }
    // A cancelled wait throws before the flag is reset, so the next call waits for the same
    // deadline.
    if (!s.armed) {
        s.timer.expires_at(next_tick_after(s.scheduled, s.period, std::chrono::steady_clock::now()));
        s.armed = true;
    }
    co_await s.timer.async_wait(asio::use_awaitable);
    s.armed = false;
    s.scheduled = s.timer.expiry();
}

}  // namespace quenlo::runtime
