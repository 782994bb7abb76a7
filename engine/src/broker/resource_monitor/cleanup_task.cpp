/*
 * Runs a loop that wakes on each interval tick and has the monitor restart its expired message
 * windows, until the stop signal ends it. The coroutine owns a shared reference to the monitor, so
 * the monitor stays alive while the task runs.
 */
#include "broker/resource_monitor/cleanup_task.hpp"

#include "log/log.hpp"
#include "runtime/interval.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quenlo::broker::resource_monitor {
namespace {

boost::asio::awaitable<void> run_cleanup(std::shared_ptr<ResourceMonitor> monitor, runtime::ShutdownSignal stop,
                                         std::chrono::steady_clock::duration interval) {
    using namespace boost::asio::experimental::awaitable_operators;
    runtime::Interval every(co_await boost::asio::this_coro::executor, interval);
    for (;;) {
        // Both waits take nothing, so racing them loses nothing.
        const auto woke = co_await (every.tick() || stop.wait());
        // Index 1 means the stop wait won. The second test covers a stop triggered by the time a
        // tick wakes the loop, so no further sweep starts.
        if (woke.index() == 1 || stop.is_triggered()) break;
        monitor->reset_expired_windows();
    }
    QLOG_DEBUG("quenlo::broker::server", "Resource monitor cleanup task shutting down");
}

}  // namespace

runtime::TaskHandle spawn_cleanup(const boost::asio::any_io_executor& ex, std::shared_ptr<ResourceMonitor> monitor,
                                  runtime::ShutdownSignal stop, std::chrono::steady_clock::duration interval) {
    return runtime::spawn(ex, run_cleanup(std::move(monitor), std::move(stop), interval));
}

}  // namespace quenlo::broker::resource_monitor
