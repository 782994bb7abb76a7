#pragma once
// Gives the heap that connections and message traffic left behind back to
// the system. The allocator keeps freed memory for reuse, so after a crowd of
// connections has gone, or a burst of messages has passed through the queues,
// the broker's resident size would stay at its peak; a periodic look at the
// connection count and the message counters trims the heap once the broker
// has gone quiet after either.
//
//   tasks.add(spawn_memory_release(ex, std::chrono::milliseconds(500), stop, connections, stats));

#include "broker/server/connection_tracker.hpp"
#include "broker/stats/broker_stats.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quenlo::broker::server {

// When to trim, from the connection counts and message totals seen one after
// another at a steady period:
// - once the count has fallen far enough below its high-water mark and has
//   stopped falling (the crowd has finished leaving);
// - once enough messages have passed since the last trim and a whole period
//   went by without one, while the count did not fall (the load is gone; a
//   crowd still leaving is waited for).
// A trim holds the allocator's locks while it walks the heap, so trimming
// while connections are torn down or messages flow would stall them, and would
// find less to give back.
class TrimPolicy {
public:
    // Connections that must have gone since the high-water mark. A trim costs
    // a walk over the heap, so a few leaving clients never cause one.
    static constexpr std::size_t kDefaultDrop = 256;
    // Messages (received and sent) since the last trim before quiet counts:
    // the queues of a light load never hold much.
    static constexpr std::uint64_t kDefaultBurst = 10'000;

    explicit TrimPolicy(std::size_t drop = kDefaultDrop, std::uint64_t burst = kDefaultBurst)
        : drop_(drop), burst_(burst) {}

    // Takes the count and the message total now; true when the heap should
    // be trimmed (the marks then start again from here).
    bool should_trim(std::size_t connections, std::uint64_t messages = 0) {
        const std::size_t previous = last_;
        const std::uint64_t previous_messages = last_messages_;
        last_ = connections;
        last_messages_ = messages;
        if (connections > high_) high_ = connections;
        if (connections < previous) return false;  // still leaving
        const bool crowd_left = high_ - connections >= drop_;
        const bool load_passed = messages == previous_messages && messages - trimmed_messages_ >= burst_;
        if (!crowd_left && !load_passed) return false;
        high_ = connections;
        trimmed_messages_ = messages;
        return true;
    }

private:
    std::size_t drop_;
    std::uint64_t burst_;
    std::size_t high_ = 0;
    std::size_t last_ = 0;
    std::uint64_t last_messages_ = 0;
    std::uint64_t trimmed_messages_ = 0;
};

// Returns free heap memory to the system (a no-op where the allocator has no
// such call).
void release_free_memory();

// Looks at the connection count and the message counters every `period` until `stop`.
runtime::TaskHandle spawn_memory_release(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                                         runtime::ShutdownSignal stop, std::shared_ptr<ConnectionTracker> connections,
                                         std::shared_ptr<const stats::BrokerStats> stats);

}  // namespace quenlo::broker::server
