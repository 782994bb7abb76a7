#pragma once
// The client's callback-dispatch threads: N operating-system threads (one per
// processor, 1 to 8), each draining a bounded queue of 65536 / N jobs in order.
// Messages of one topic always go to the same thread, so a callback sees one
// topic's messages in arrival order.
//
//   DispatchPool pool(std::thread::hardware_concurrency());
//   pool.offer(pool.thread_for("a/b"), std::move(job));   // Accepted, Full or Closed
//
// The threads finish the jobs already queued and end when the pool is
// destroyed (it joins them, unless it is destroyed on one of them).
//
// Thread safety: offer() from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace quenlo::client::callback {

using DispatchJob = std::function<void()>;

enum class Offer : std::uint8_t { Accepted, Full, Closed };

class DispatchPool {
public:
    // `processors` as the system reports them (0 counts as 1, at most 8 are used).
    explicit DispatchPool(std::size_t processors);
    ~DispatchPool();
    DispatchPool(const DispatchPool&) = delete;
    DispatchPool& operator=(const DispatchPool&) = delete;

    std::size_t thread_count() const { return queues_.size(); }
    std::size_t capacity_per_thread() const { return capacity_; }
    // SipHash-1-3 with zero keys over the topic's bytes and 0xFF, modulo N.
    std::size_t thread_for(std::string_view topic) const;
    Offer offer(std::size_t thread, DispatchJob job);

    static std::size_t threads_for(std::size_t processors);

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<DispatchJob> jobs;
        bool closed = false;
    };
    static void run(const std::shared_ptr<Queue>& queue);

    std::size_t capacity_;
    std::vector<std::shared_ptr<Queue>> queues_;
    std::vector<std::thread> threads_;
};

}  // namespace quenlo::client::callback
