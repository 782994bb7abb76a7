#pragma once
// Bytes (or items) that many queues hold between them, under one limit: the
// bound over all of them that each queue's own bound cannot give.
//
//   auto budget = std::make_shared<ByteBudget>(512 << 20);
//   if (!budget->try_take(n)) refuse();   // would pass the limit
//   ...
//   budget->give_back(n);                 // once the bytes are gone
//
// Thread safety: every member may be called from any thread at once.

#include <atomic>
#include <cstddef>

namespace quenlo::runtime {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Takes `n` bytes unless that would pass the limit.
    bool try_take(std::size_t n) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ || used > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    // Takes `n` bytes whatever the limit says (what must be kept anyway).
    void take(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
    void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    std::atomic<std::size_t> used_{0};
    const std::size_t limit_;
};

}  // namespace quenlo::runtime
