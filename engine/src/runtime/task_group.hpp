#pragma once
// A list of task handles awaited together under one deadline: the broker's
// shutdown asks its tasks to stop, waits for them for at most a few seconds,
// and leaves behind whatever did not stop.
//
//   TaskGroup tasks;
//   tasks.add(spawn(ctx, cleanup_task(stop)));
//   stop.trigger();
//   if (!co_await tasks.join_all(5s)) tasks.abort_all();  // those left ignored the signal
//
// Thread safety: none; a group belongs to the one task that fills and awaits it.

#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

namespace quenlo::runtime {

class TaskGroup {
public:
    void add(TaskHandle task) { tasks_.push_back(std::move(task)); }
    std::size_t size() const noexcept { return tasks_.size(); }
    bool empty() const noexcept { return tasks_.empty(); }

    void abort_all() const;
    // Waits until every task has ended or `timeout` (one deadline for all) has
    // passed; true if all ended. Ended tasks leave the group; the others stay
    // (abort and wait again, or drop the group to leave them running).
    boost::asio::awaitable<bool> join_all(std::chrono::steady_clock::duration timeout);

private:
    std::vector<TaskHandle> tasks_;
};

}  // namespace quenlo::runtime
