#include "broker/server/connection_tracker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenlo::broker::server {

std::uint64_t ConnectionTracker::reserve() {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    Shard& shard = shards_.of(id);
    std::lock_guard lock(shard.mutex);
    shard.connections.emplace(id, nullptr);
    return id;
}

void ConnectionTracker::attach(std::uint64_t id, runtime::TaskHandle handle) {
    std::move_only_function<void()> abort = [handle = std::move(handle)] { handle.abort(); };
    Shard& shard = shards_.of(id);
    std::unique_lock lock(shard.mutex);
    // The task may already have handed the connection on (Guard::on_abort):
    // that abort holds.
    if (auto it = shard.connections.find(id); it != shard.connections.end() && !it->second) {
        std::swap(it->second, abort);
    }
    lock.unlock();
}

void ConnectionTracker::set_abort(std::uint64_t id, std::move_only_function<void()> abort) {
    Shard& shard = shards_.of(id);
    std::unique_lock lock(shard.mutex);
    auto it = shard.connections.find(id);
    if (it == shard.connections.end()) return;  // already gone
    std::swap(it->second, abort);
    lock.unlock();
    // The replaced abort (and what it holds) goes outside the lock.
}

void ConnectionTracker::leave(std::uint64_t id) {
    Shard& shard = shards_.of(id);
    std::unique_lock lock(shard.mutex);
    auto node = shard.connections.extract(id);
    lock.unlock();
    // `node` (and what its abort holds, perhaps the connection) goes outside the lock.
}

std::size_t ConnectionTracker::size() const {
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        n += shard.connections.size();
    }
    return n;
}

void ConnectionTracker::abort_all() {
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (auto& [id, abort] : shard.connections) {
            if (abort) abort();
        }
    }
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
