#pragma once
// What the service of a connection keeps between its turns: the keep-alive
// bookkeeping and its place in the sweep that wakes the connection at its
// deadline. Made once the connection is registered (lifecycle/service_loop.cpp).

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "broker/client_handler/lifecycle/keep_alive_sweep.hpp"
#include "runtime/notify.hpp"
#include "session/keep_alive.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::client_handler::lifecycle {

struct ServiceState {
    ServiceState(const boost::asio::any_io_executor& ex, std::shared_ptr<runtime::Notify> wake,
                 std::chrono::seconds keep_alive_interval, const time::Clock& clock)
        : keep_alive(keep_alive_interval, clock.mono()), deadline(ex, std::move(wake), clock) {}

    session::KeepAlive keep_alive;
    KeepAliveWake deadline;
    // The outbound channel does not wake the connection while it waits for
    // quota: only an acknowledgement can free some.
    bool outbound_muted = false;
    // A turn away from the connection's own thread left work for one at home.
    bool more_ready = false;
};

}  // namespace quenlo::broker::client_handler::lifecycle
