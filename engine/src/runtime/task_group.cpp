#include "runtime/task_group.hpp"

#include <utility>

namespace quenlo::runtime {

namespace asio = boost::asio;

namespace {

asio::awaitable<bool> join_until(std::vector<TaskHandle> tasks, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool all = true;
    for (const TaskHandle& task : tasks) {
        if (task.is_finished()) continue;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (!co_await task.join_for(left)) all = false;
    }
    co_return all;
}

}  // namespace

void TaskGroup::abort_all() const {
    for (const TaskHandle& task : tasks_) task.abort();
}

asio::awaitable<bool> TaskGroup::join_all(std::chrono::steady_clock::duration timeout) {
    return join_until(std::exchange(tasks_, {}), timeout);
}

}  // namespace quenlo::runtime
