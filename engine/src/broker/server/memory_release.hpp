#pragma once
// Gives the heap that connections, message traffic and subscriptions left
// behind back to the system. The allocator keeps freed memory for reuse, so
// after a crowd of connections has gone, a burst of messages has passed
// through the queues, or a client with a large number of subscriptions has
// left, the broker's resident size would stay at its peak; a periodic look at
// the connection count, the message counters and the count of subscription
// records removed trims the heap once the broker has gone quiet after any of
// them. Before a trim every worker thread lets go of the router's tables it
// kept from the last message it routed, so that what was removed since is
// free to give back.
//
//   tasks.add(spawn_memory_release(ex, std::chrono::milliseconds(500), stop, connections, stats, router));

#include "broker/server/connection_tracker.hpp"
#include "broker/stats/broker_stats.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quenlo::broker::router {
class MessageRouter;
}

namespace quenlo::broker::server {

// When to trim, from the connection counts, message totals and totals of
// subscription records removed, seen one after another at a steady period:
// - once the count has fallen far enough below its high-water mark and has
//   stopped falling (the crowd has finished leaving);
// - once enough messages have passed since the last trim and a whole period
//   went by without one, while the count did not fall (the load is gone; a
//   crowd still leaving is waited for);
// - likewise once enough subscription records have been removed since the
//   last trim and a whole period went by without a removal (a client with
//   100 000 filters leaving frees them all at once, but is one connection).
// A trim holds the allocator's locks while it walks the heap, so trimming
// while connections are torn down or messages flow would stall them, and would
// find less to give back.
//
//   looks (connections, messages, removed)      trims
//   (1, 0, 0) (1, 0, 0) (0, 0, 100000) (0, 0, 100000)   on the fourth look
class TrimPolicy {
public:
    // Connections that must have gone since the high-water mark. A trim costs
    // a walk over the heap, so a few leaving clients never cause one.
    static constexpr std::size_t kDefaultDrop = 256;
    // Messages (received and sent) since the last trim before quiet counts:
    // the queues of a light load never hold much.
    static constexpr std::uint64_t kDefaultBurst = 10'000;
    // Subscription records removed since the last trim before quiet counts:
    // some megabytes of index, where clients with a few filters each come
    // and go without ever causing a trim.
    static constexpr std::uint64_t kDefaultRemovedRecords = 10'000;

    explicit TrimPolicy(std::size_t drop = kDefaultDrop, std::uint64_t burst = kDefaultBurst,
                        std::uint64_t removed_records = kDefaultRemovedRecords)
        : drop_(drop), burst_(burst), removed_records_(removed_records) {}

    // Takes the count and the totals now; true when the heap should be
    // trimmed (the marks then start again from here).
    bool should_trim(std::size_t connections, std::uint64_t messages = 0, std::uint64_t records_removed = 0) {
        const std::size_t previous = last_;
        last_ = connections;
        if (connections > high_) high_ = connections;
        const bool load_passed = messages_.passed(messages, burst_);
        const bool records_freed = records_.passed(records_removed, removed_records_);
        if (connections < previous) return false;  // still leaving
        const bool crowd_left = high_ - connections >= drop_;
        if (!crowd_left && !load_passed && !records_freed) return false;
        high_ = connections;
        messages_.trimmed();
        records_.trimmed();
        return true;
    }

private:
    // A total that only grows: enough of it since the last trim, and none in
    // the last period.
    struct QuietTotal {
        std::uint64_t last = 0;
        std::uint64_t at_trim = 0;

        bool passed(std::uint64_t now, std::uint64_t enough) {
            const bool quiet = now == last;
            last = now;
            return quiet && now - at_trim >= enough;
        }
        void trimmed() { at_trim = last; }
    };

    std::size_t drop_;
    std::uint64_t burst_;
    std::uint64_t removed_records_;
    std::size_t high_ = 0;
    std::size_t last_ = 0;
    QuietTotal messages_;
    QuietTotal records_;
};

// Returns free heap memory to the system (a no-op where the allocator has no
// such call).
void release_free_memory();

// Fixes the sizes at which the allocator maps a block of its own and gives the
// free top of a heap back. Left to itself, glibc's allocator raises both each
// time such a mapped block is freed, up to 32 and 64 MiB: after one large
// block (the file backend writing out a session with 100 000 subscriptions
// builds one of some 45 MB) every thread's heap may keep tens of megabytes
// free at its top, which no trim returns, and each later round of the same
// load left 50 MB more behind. Called when a broker starts; the values hold
// for the whole process.
void fix_heap_thresholds();

// Looks at the connection count, the message counters and the router's
// removed subscription records every `period` until `stop`.
runtime::TaskHandle spawn_memory_release(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                                         runtime::ShutdownSignal stop, std::shared_ptr<ConnectionTracker> connections,
                                         std::shared_ptr<const stats::BrokerStats> stats,
                                         std::shared_ptr<const router::MessageRouter> router);

}  // namespace quenlo::broker::server
