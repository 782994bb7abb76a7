#include "broker/server/connection_tracker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenlo::broker::server {

std::uint64_t ConnectionTracker::reserve() {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    tasks_.emplace(id, runtime::TaskHandle{});
    return id;
}

void ConnectionTracker::attach(std::uint64_t id, runtime::TaskHandle handle) {
    std::lock_guard lock(mutex_);
    if (auto it = tasks_.find(id); it != tasks_.end()) it->second = std::move(handle);
}

void ConnectionTracker::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
}

std::size_t ConnectionTracker::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

void ConnectionTracker::abort_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, handle] : tasks_) handle.abort();
}

boost::asio::awaitable<bool> ConnectionTracker::wait_idle(std::chrono::steady_clock::time_point deadline) {
    // Shutdown only: a short poll is simpler than a wake-up per leaving task.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (size() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), deadline - now));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace quenlo::broker::server
