#include "broker/server/memory_release.hpp"

#include "broker/server/log_target.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quenlo::broker::server {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> run_memory_release(std::chrono::steady_clock::duration period, runtime::ShutdownSignal stop,
                                         std::shared_ptr<ConnectionTracker> connections,
                                         std::shared_ptr<const stats::BrokerStats> stats) {
    TrimPolicy policy;
    for (;;) {
        const bool stopped = co_await stop.wait_for(period);
        if (stopped) break;
        const std::size_t count = connections->size();
        const std::uint64_t messages = stats->messages_received.load(std::memory_order_relaxed) +
                                       stats->messages_sent.load(std::memory_order_relaxed);
        if (policy.should_trim(count, messages)) {
            // The walk over a large heap takes a while: not on a worker thread.
            auto trimmed = co_await runtime::run_blocking([] { release_free_memory(); });
            (void)trimmed;
            QLOG_DEBUG(kTarget, fmt::format("Heap trimmed with {} connections left", count));
        }
    }
}

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

runtime::TaskHandle spawn_memory_release(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                                         runtime::ShutdownSignal stop, std::shared_ptr<ConnectionTracker> connections,
                                         std::shared_ptr<const stats::BrokerStats> stats) {
    return runtime::spawn(ex, run_memory_release(period, std::move(stop), std::move(connections), std::move(stats)));
}

}  // namespace quenlo::broker::server
