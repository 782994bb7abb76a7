#pragma once
// The broker's live connections, so that shutdown can wait for them to leave
// (each sees the stop signal and says goodbye) and abort whatever is still
// there at the deadline.
//
//   auto id = tracker.reserve();                        // before the spawn
//   Guard guard(tracker, id);                           // leaves with the connection
//   auto h = spawn(ex, task(..., std::move(guard)));
//   tracker.attach(id, h);                              // ignored if it already ended
//   ...
//   if (!co_await tracker.wait_idle(deadline)) tracker.abort_all();
//
// A connection starts as its task, and aborting it cancels that task. One
// that goes on without a task (it holds no coroutine while it waits) names
// its own abort through its guard first: guard.on_abort(...).
//
// Thread safety: every member may be called from any thread.

#include "runtime/shards.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
        // What aborting the connection does from now on, instead of
        // cancelling its task. Called on the broker's stop, from any thread.
        void on_abort(std::move_only_function<void()> abort) {
            if (tracker_) tracker_->set_abort(id_, std::move(abort));
        }

    private:
        std::shared_ptr<ConnectionTracker> tracker_;
        std::uint64_t id_;
    };

    std::uint64_t reserve();
    void attach(std::uint64_t id, runtime::TaskHandle handle);
    std::size_t size() const;
    void abort_all();
    // True once no connection is left, false when the deadline came first.
    boost::asio::awaitable<bool> wait_idle(std::chrono::steady_clock::time_point deadline);

private:
    void leave(std::uint64_t id);
    void set_abort(std::uint64_t id, std::move_only_function<void()> abort);

    // Each live connection's abort (which only posts: abort_all calls them
    // under the lock), split by id so that connections that come and go on
    // different threads at once take different locks.
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::uint64_t, std::move_only_function<void()>> connections;
    };

    std::atomic<std::uint64_t> next_id_{1};
    runtime::Shards<Shard, 16> shards_;
};

}  // namespace quenlo::broker::server
