/*
 * Runs jobs on a fixed set of threads, each with its own queue. A topic's hash picks the queue,
 * offer appends to it or refuses without waiting for room, and run takes the jobs out in order.
 * Destruction closes the queues first and joins afterwards, so accepted jobs still run.
 */
#include "client/callback/dispatch_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>

#include "crypto/siphash.hpp"

namespace quenlo::client::callback {

std::size_t DispatchPool::threads_for(std::size_t processors) { return std::clamp<std::size_t>(processors, 1, 8); }

DispatchPool::DispatchPool(std::size_t processors) {
    const std::size_t n = threads_for(processors);
    // Integer division: with 3 threads each queue holds 21845 jobs.
    capacity_ = 65536 / n;
    for (std::size_t i = 0; i < n; ++i) {
        auto queue = std::make_shared<Queue>();
        queues_.push_back(queue);
        // Captures the queue and not the pool, so a detached thread can finish after the pool is
        // gone.
        threads_.emplace_back([queue, i] {
            // Linux keeps 15 bytes of a thread name: "quenlo-callback-dispatch-{i}"
            // becomes "quenlo-cbdisp-{i}".
            const std::string name = "quenlo-cbdisp-" + std::to_string(i);
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            run(queue);
        });
    }
}

DispatchPool::~DispatchPool() {
    for (auto& q : queues_) {
        std::lock_guard lock(q->mutex);
        q->closed = true;
        q->ready.notify_all();
    }
    for (auto& t : threads_) {
        // True when a job destroys the pool; a thread cannot join itself.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

std::size_t DispatchPool::thread_for(std::string_view topic) const {
    return static_cast<std::size_t>(crypto::hash_str(topic) % queues_.size());
}

Offer DispatchPool::offer(std::size_t thread, DispatchJob job) {
    auto& q = *queues_.at(thread);
    std::lock_guard lock(q.mutex);
    if (q.closed) return Offer::Closed;
    // A job being run has already left the deque and does not count.
    if (q.jobs.size() >= capacity_) return Offer::Full;
    q.jobs.push_back(std::move(job));
    q.ready.notify_one();
    return Offer::Accepted;
}

void DispatchPool::run(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        DispatchJob job;
        {
            std::unique_lock lock(queue->mutex);
            queue->ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
            if (queue->jobs.empty()) return;  // closed and drained
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // The lock is released by now, so offers go on while the job runs.
        job();
    }
}

}  // namespace quenlo::client::callback
