#pragma once
// The keep-alive deadlines of every connection of one io_context, behind one
// timer. A connection that waits links its KeepAliveWake into the sweep of
// its context; once its deadline has passed, the sweep notifies the
// connection's wake-up latch and forgets it, and the connection judges the
// deadline itself (and links again if it is not over). An asio timer per
// connection, with its pending wait, cost an idle connection about 200 bytes.
//
//   KeepAliveWake timer(executor, wake, clock); // executor: the connection's
//   timer.arm(keep_alive.deadline(), now);      // before each wait
//
// Deadlines are rounded up to the next 250 ms: one firing serves every
// deadline of a quarter second, and a deadline is never judged early.
// Activity only moves a deadline later, so an arming still pending is kept:
// it costs one look and a new arming, never a missed deadline.
//
// A connection whose clock is not the system clock (a test's ManualClock) is
// not in the sweep: its wake looks at that clock every few milliseconds of
// real time while armed, so moving the clock past the deadline wakes the
// connection at once and no test has to wait for a keep-alive in real time.
//
// Thread safety: arm(), move_to() and the destructor on the thread that runs
// the connection's turn; the sweep takes its own lock, so its connections may
// run on other threads.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>

#include "runtime/notify.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::client_handler::lifecycle {

class KeepAliveSweep;

class KeepAliveWake {
public:
    // `clock` outlives the wake.
    KeepAliveWake(const boost::asio::any_io_executor& ex, std::shared_ptr<runtime::Notify> wake,
                  const time::Clock& clock = time::system_clock());
    ~KeepAliveWake();
    KeepAliveWake(const KeepAliveWake&) = delete;
    KeepAliveWake& operator=(const KeepAliveWake&) = delete;

    // Notifies the wake once `deadline` has passed (both times read from the
    // connection's clock), unless an earlier arming is still pending. A
    // deadline already passed (not judged: reading paused for a slow
    // subscriber) is looked at again a second later.
    void arm(time::MonoTime deadline, time::MonoTime now);
    // Like arm(), where an arming still pending for a later deadline is moved
    // to this one (a wait for the outbound rate's next window, which comes
    // before the keep-alive's deadline). Takes the sweep's lock each time.
    void arm_before(time::MonoTime deadline, time::MonoTime now);
    // The connection moved to `ex`'s io_context: the wake joins that
    // context's sweep, with its arming, if any, still pending. (A wake on a
    // test's clock keeps its watch where it is.)
    void move_to(const boost::asio::any_io_executor& ex);

private:
    friend class KeepAliveSweep;
    class ClockWatch;

    KeepAliveSweep* sweep_;
    std::shared_ptr<runtime::Notify> wake_;
    // Only for a clock other than the system clock.
    std::shared_ptr<ClockWatch> clock_watch_;
    // The sweep's list of one slot; guarded by the sweep's lock. `linked_`
    // changes only under it, and arm() looks at it without.
    KeepAliveWake* prev_ = nullptr;
    KeepAliveWake* next_ = nullptr;
    time::MonoTime slot_{};
    std::atomic<bool> linked_{false};
};

}  // namespace quenlo::broker::client_handler::lifecycle
