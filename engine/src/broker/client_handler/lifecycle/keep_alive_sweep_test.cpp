// The sweep serves connections on other threads than its timer's.

#include "broker/client_handler/lifecycle/keep_alive_sweep.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quenlo::broker::client_handler::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection's wake-up latch, and when it was woken.
struct Probe {
    std::shared_ptr<runtime::Notify> wake = std::make_shared<runtime::Notify>();
    std::atomic<Clock::rep> woke_at{0};

    Probe() {
        wake->arm([this] { woke_at = Clock::now().time_since_epoch().count(); });
    }
    bool woken() const { return woke_at.load() != 0; }
    Clock::time_point when() const { return Clock::time_point(Clock::duration(woke_at.load())); }
};

TEST(KeepAliveSweep, WakesEachConnectionOnceItsDeadlineHasPassedNeverEarlyAndNotOnceGone) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    Probe soon, later, kept, gone;
    const auto start = Clock::now();
    KeepAliveWake a(io.get_executor(), soon.wake);
    KeepAliveWake b(io.get_executor(), later.wake);
    KeepAliveWake c(io.get_executor(), kept.wake);
    auto d = std::make_unique<KeepAliveWake>(io.get_executor(), gone.wake);
    a.arm(start + 100ms, start);
    a.arm(start + 50ms, start);  // the earlier arming is still pending: kept as it is
    b.arm(start + 400ms, start);
    c.arm(start - 1ms, start);  // already passed: looked at again a second later
    d->arm(start + 100ms, start);
    d.reset();  // the connection ended before its deadline

    for (int i = 0; i < 300 && !(soon.woken() && later.woken() && kept.woken()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(soon.woken() && later.woken() && kept.woken());
    EXPECT_GE(soon.when() - start, 101ms);
    EXPECT_GE(later.when() - start, 401ms);
    EXPECT_GE(kept.when() - start, 1000ms);
    EXPECT_LT(soon.when(), later.when());
    EXPECT_FALSE(gone.woken());

    // The sweep fell idle after its last slot: a new arming starts its timer again.
    Probe again;
    KeepAliveWake e(io.get_executor(), again.wake);
    e.arm(Clock::now() + 10ms, Clock::now());
    for (int i = 0; i < 200 && !again.woken(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(again.woken());

    work.reset();
    io.stop();
    runner.join();
}

// A connection that moves to another thread's context takes its pending
// deadline along: that context's sweep wakes it, and the old one (which no
// thread runs until the wake is gone) holds it no more.
TEST(KeepAliveSweep, AMovedWakeIsWokenByItsNewContextsSweepAndForgottenByTheOld) {
    asio::io_context from;
    asio::io_context to;
    auto work = asio::make_work_guard(to);
    std::thread runner([&] { to.run(); });

    Probe moved;
    const auto start = Clock::now();
    auto w = std::make_unique<KeepAliveWake>(from.get_executor(), moved.wake);
    w->arm(start + 100ms, start);
    w->move_to(to.get_executor());
    for (int i = 0; i < 300 && !moved.woken(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(moved.woken());
    EXPECT_GE(moved.when() - start, 101ms);

    w.reset();
    from.run_for(600ms);  // past the slot the old sweep's timer was started for

    work.reset();
    to.stop();
    runner.join();
}

// On a clock that moves only when told to, the wake follows that clock, not
// real time: nothing before the deadline however long one waits, at once
// after it, and nothing once the connection is gone.
TEST(KeepAliveSweep, ManualClockWakesWhenMovedPastTheDeadline) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    time::ManualClock clock;
    auto wait_until = [](const Probe& p, std::chrono::milliseconds limit) {
        for (auto waited = 0ms; waited < limit && !p.woken(); waited += 5ms) std::this_thread::sleep_for(5ms);
        return p.woken();
    };

    Probe probe, gone;
    KeepAliveWake wake(io.get_executor(), probe.wake, clock);
    auto ended = std::make_unique<KeepAliveWake>(io.get_executor(), gone.wake, clock);
    wake.arm(clock.mono() + 1500ms, clock.mono());
    ended->arm(clock.mono() + 1500ms, clock.mono());
    EXPECT_FALSE(wait_until(probe, 100ms)) << "real time does not move the clock";
    clock.advance(1500ms);
    EXPECT_FALSE(wait_until(probe, 50ms)) << "never judged early";
    ended.reset();
    clock.advance(1ms);
    EXPECT_TRUE(wait_until(probe, 2000ms));
    EXPECT_FALSE(wait_until(gone, 50ms)) << "a connection that ended is not woken";

    work.reset();
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace quenlo::broker::client_handler::lifecycle
