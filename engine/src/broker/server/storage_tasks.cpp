/*
 * Turns the broker's recurring storage work into coroutines and hands them to runtime::spawn,
 * which returns the handle to the caller. The clean-up and flush loops each own their interval and
 * ask next_tick before a round whether to go on. A storage error is logged and the loop carries
 * on, so one bad round does not end the task. The stop is looked at between rounds, so work
 * already begun is finished first.
 */
#include "broker/server/storage_tasks.hpp"

#include "broker/router/async_routing.hpp"
#include "broker/router/session_expiry.hpp"
#include "broker/server/log_target.hpp"
#include "broker/storage/broker_storage.hpp"
#include "log/log.hpp"
#include "runtime/interval.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace quenlo::broker::server {
namespace {

namespace asio = boost::asio;

// True on a tick, false once stopped. Both waits take nothing, so racing them loses nothing.
asio::awaitable<bool> next_tick(runtime::Interval& every, const runtime::ShutdownSignal& stop) {
    using namespace asio::experimental::awaitable_operators;
    // Catches a stop that came while the previous round was working, without starting another
    // wait.
    if (stop.is_triggered()) co_return false;
    const auto woke = co_await (every.tick() || stop.wait());
    // Index 0 is the tick and 1 the stop. The signal is read again so that a stop arriving
    // together with a tick wins.
    co_return woke.index() == 0 && !stop.is_triggered();
}

// The parameters are taken by value so that the coroutine frame owns them: the spawning function
// has returned long before the loop ends.
asio::awaitable<void> run_cleanup(std::chrono::steady_clock::duration period, runtime::ShutdownSignal stop,
                                  std::shared_ptr<storage::BrokerStorage> storage,
                                  std::shared_ptr<router::MessageRouter> router,
                                  std::shared_ptr<session::SessionHolds> holds) {
    runtime::Interval every(co_await asio::this_coro::executor, period);
    while (co_await next_tick(every, stop)) {
        // A failed removal does not skip the session clean-up below; both are tried on each tick.
        if (auto removed = co_await storage->cleanup_expired(); !removed) {
            QLOG_ERROR(kTarget, fmt::format("Storage cleanup error: {}", removed.error().to_string()));
        }
        co_await router::cleanup_stale_sessions(*router, *holds);
    }
    QLOG_DEBUG(kTarget, "Storage cleanup task shutting down");
}

asio::awaitable<void> run_flush(std::chrono::steady_clock::duration period, runtime::ShutdownSignal stop,
                                std::shared_ptr<storage::BrokerStorage> storage) {
    runtime::Interval every(co_await asio::this_coro::executor, period);
    while (co_await next_tick(every, stop)) {
        // A failed flush is not repeated at once; the next attempt comes with the next tick.
        if (auto flushed = co_await storage->flush(); !flushed) {
            QLOG_ERROR(kTarget, fmt::format("Storage flush error: {}", flushed.error().to_string()));
        }
    }
}

}  // namespace

// Only an exact zero is replaced: 1 ms stays 1 ms.
std::chrono::steady_clock::duration storage_cleanup_period(config::Duration configured) {
    if (configured.is_zero()) {
        QLOG_WARN(kTarget, "Storage cleanup interval of 0 replaced by 1s");
        return std::chrono::seconds(1);
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(configured.to_chrono());
}

// The period is used as given, so a configured value goes through storage_cleanup_period first.
runtime::TaskHandle spawn_storage_cleanup(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                                          runtime::ShutdownSignal stop, std::shared_ptr<storage::BrokerStorage> storage,
                                          std::shared_ptr<router::MessageRouter> router,
                                          std::shared_ptr<session::SessionHolds> holds) {
    return runtime::spawn(ex,
                          run_cleanup(period, std::move(stop), std::move(storage), std::move(router), std::move(holds)));
}

runtime::TaskHandle spawn_session_expiry(const asio::any_io_executor& ex, runtime::ShutdownSignal stop,
                                         std::shared_ptr<router::SessionExpiry> expiry) {
    return runtime::spawn(ex, router::SessionExpiry::run(std::move(expiry), std::move(stop)));
}

runtime::TaskHandle spawn_storage_flush(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                                        runtime::ShutdownSignal stop, std::shared_ptr<storage::BrokerStorage> storage) {
    return runtime::spawn(ex, run_flush(period, std::move(stop), std::move(storage)));
}

}  // namespace quenlo::broker::server
