#pragma once
// A list of task handles awaited together under one deadline: the broker's
// shutdown asks its tasks to stop, waits for them for at most a few seconds,
// and leaves behind whatever did not stop.
//
//   TaskGroup tasks;
//   tasks.add(spawn(ctx, cleanup_task(stop)));
//   stop.trigger();
//   bool all_ended = co_await tasks.join_all(5s);   // the group is empty afterwards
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
    // Takes every task out of the group and waits until all have ended or
    // `timeout` (one deadline for all) has passed; true if all ended. Tasks
    // still running then are left running, detached.
    boost::asio::awaitable<bool> join_all(std::chrono::steady_clock::duration timeout);

private:
    std::vector<TaskHandle> tasks_;
};

}  // namespace quenlo::runtime
