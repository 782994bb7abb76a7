#pragma once
// What the service of a connection keeps between its turns: the keep-alive
// bookkeeping and the timer that wakes the connection at its deadline. Made
// once the connection is registered (lifecycle/service_loop.cpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "runtime/notify.hpp"
#include "session/keep_alive.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::client_handler::lifecycle {

// The keep-alive deadline's timer: armed whenever the connection waits and no
// earlier arming is still pending, it notifies the connection's wake, and the
// next pass judges the deadline itself. Activity only moves the deadline
// later, so a timer that fires early costs one look and a new arming, never a
// missed deadline.
class DeadlineTimer {
public:
    DeadlineTimer(const boost::asio::any_io_executor& ex, std::shared_ptr<runtime::Notify> wake)
        : timer_(ex), wake_(std::move(wake)) {}

    void arm(time::MonoTime deadline, time::MonoTime now) {
        if (timer_.expiry() > now) return;  // still pending
        // A deadline already passed is not judged yet (reading paused for a
        // slow subscriber): look again later instead of at once.
        timer_.expires_at(deadline >= now ? deadline + std::chrono::milliseconds(1) : now + std::chrono::seconds(1));
        timer_.async_wait([wake = wake_](const boost::system::error_code&) { wake->notify(); });
    }

private:
    boost::asio::steady_timer timer_;
    std::shared_ptr<runtime::Notify> wake_;
};

struct ServiceState {
    ServiceState(const boost::asio::any_io_executor& ex, std::shared_ptr<runtime::Notify> wake,
                 std::chrono::seconds keep_alive_interval, time::MonoTime now)
        : keep_alive(keep_alive_interval, now), deadline(ex, std::move(wake)) {}

    session::KeepAlive keep_alive;
    DeadlineTimer deadline;
    // The outbound channel does not wake the connection while it waits for
    // quota: only an acknowledgement can free some.
    bool outbound_muted = false;
};

}  // namespace quenlo::broker::client_handler::lifecycle
