/*
 * Drives a list of tasks to their end under one deadline, waiting on them in turn while their
 * aborts run independently.
 */
#include "runtime/task_group.hpp"

#include <utility>
#include <vector>

namespace quenlo::runtime {

namespace asio = boost::asio;

void TaskGroup::abort_all() const {
    for (const TaskHandle& task : tasks_) task.abort();
}

asio::awaitable<bool> TaskGroup::join_all(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        const TaskHandle task = tasks_[i];
        // Each wait gets what is left: if the first takes 20ms of 30ms, the next has 10ms.
        if (!task.is_finished()) co_await task.join_for(deadline - std::chrono::steady_clock::now());
    }
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.is_finished(); });
    co_return tasks_.empty();
}

}  // namespace quenlo::runtime
