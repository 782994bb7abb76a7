#pragma once
// The broker's running connection tasks, so that shutdown can wait for them to
// leave (each sees the stop signal and says goodbye) and abort whatever is
// still there at the deadline.
//
//   auto id = tracker.reserve();                        // before the spawn
//   auto h = spawn(ex, task(..., tracker.guard(id)));   // the guard leaves at the task's end
//   tracker.attach(id, h);                              // ignored if it already ended
//   ...
//   if (!co_await tracker.wait_idle(deadline)) tracker.abort_all();
//
// Thread safety: every member may be called from any thread.

#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quenlo::broker::server {

class ConnectionTracker {
public:
    class Guard {
    public:
        Guard(std::shared_ptr<ConnectionTracker> tracker, std::uint64_t id) : tracker_(std::move(tracker)), id_(id) {}
        Guard(Guard&& other) noexcept : tracker_(std::move(other.tracker_)), id_(other.id_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (tracker_) tracker_->leave(id_);
        }

    private:
        std::shared_ptr<ConnectionTracker> tracker_;
        std::uint64_t id_;
    };

    std::uint64_t reserve();
    void attach(std::uint64_t id, runtime::TaskHandle handle);
    std::size_t size() const;
    void abort_all();
    // True once no connection task is left, false when the deadline came first.
    boost::asio::awaitable<bool> wait_idle(std::chrono::steady_clock::time_point deadline);

private:
    void leave(std::uint64_t id);

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::uint64_t, runtime::TaskHandle> tasks_;
};

}  // namespace quenlo::broker::server
