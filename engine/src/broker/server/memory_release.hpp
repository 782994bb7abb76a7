#pragma once
// Gives the heap that connections left behind back to the system. The
// allocator keeps freed memory for reuse, so after a crowd of connections
// has gone the broker's resident size would stay at its peak; a periodic
// look at the connection count trims the heap once the count has fallen far
// enough below its high-water mark.
//
//   tasks.add(spawn_memory_release(ex, std::chrono::milliseconds(500), stop, connections));

#include "broker/server/connection_tracker.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace quenlo::broker::server {

// When to trim, from the connection counts seen one after another: once the
// count has fallen far enough below its high-water mark and has stopped
// falling (the crowd has finished leaving). A trim holds the allocator's locks
// while it walks the heap, so trimming while connections are still being torn
// down would stall them, and would find less to give back.
class TrimPolicy {
public:
    // Connections that must have gone since the high-water mark. A trim costs
    // a walk over the heap, so a few leaving clients never cause one.
    static constexpr std::size_t kDefaultDrop = 256;

    explicit TrimPolicy(std::size_t drop = kDefaultDrop) : drop_(drop) {}

    // Takes the count now; true when the heap should be trimmed (the mark
    // then starts again from this count).
    bool should_trim(std::size_t connections) {
        const std::size_t previous = last_;
        last_ = connections;
        if (connections > high_) high_ = connections;
        if (high_ - connections < drop_) return false;
        if (connections < previous) return false;  // still leaving
        high_ = connections;
        return true;
    }

private:
    std::size_t drop_;
    std::size_t high_ = 0;
    std::size_t last_ = 0;
};

// Returns free heap memory to the system (a no-op where the allocator has no
// such call).
void release_free_memory();

// Looks at the connection count every `period` until `stop`.
runtime::TaskHandle spawn_memory_release(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                                         runtime::ShutdownSignal stop, std::shared_ptr<ConnectionTracker> connections);

}  // namespace quenlo::broker::server
