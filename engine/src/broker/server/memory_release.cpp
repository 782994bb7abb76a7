#include "broker/server/memory_release.hpp"

#include "broker/router/message_router.hpp"
#include "broker/server/log_target.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/worker_contexts.hpp"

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
                                         std::shared_ptr<const stats::BrokerStats> stats,
                                         std::shared_ptr<const router::MessageRouter> router) {
    TrimPolicy policy;
    for (;;) {
        const bool stopped = co_await stop.wait_for(period);
        if (stopped) break;
        const std::size_t count = connections->size();
        const std::uint64_t messages = stats->messages_received.load(std::memory_order_relaxed) +
                                       stats->messages_sent.load(std::memory_order_relaxed);
        const std::uint64_t records_removed = router->registry().removed_records();
        if (policy.should_trim(count, messages, records_removed)) {
            // A routing thread keeps the router's tables as of its last message
            // until its next one: what was removed since is not free until it
            // lets go.
            std::function<void()> drop = [] { router::SubscriptionRegistry::drop_kept_snapshot(); };
            co_await runtime::run_on_every_worker(std::move(drop));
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

void fix_heap_thresholds() {
#if defined(__GLIBC__)
    // A block of a mebibyte or more is mapped on its own and unmapped when
    // freed; a heap keeps at most a mebibyte free at its top.
    constexpr int kThreshold = 1 << 20;
    mallopt(M_MMAP_THRESHOLD, kThreshold);
    mallopt(M_TRIM_THRESHOLD, kThreshold);
#endif
}

runtime::TaskHandle spawn_memory_release(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                                         runtime::ShutdownSignal stop, std::shared_ptr<ConnectionTracker> connections,
                                         std::shared_ptr<const stats::BrokerStats> stats,
                                         std::shared_ptr<const router::MessageRouter> router) {
    return runtime::spawn(ex, run_memory_release(period, std::move(stop), std::move(connections), std::move(stats),
                                                 std::move(router)));
}

}  // namespace quenlo::broker::server
