#pragma once
// A mutex in four bytes, for the state every connection keeps (its wake-up,
// its outbound channel): std::mutex takes forty, and an idle connection
// should cost little. The usual three-state futex lock: 0 free, 1 held,
// 2 held with a thread asleep in the kernel. Uncontended lock and unlock are
// one atomic operation each; a contended lock spins briefly before it sleeps,
// as the critical sections it guards are a few instructions long.
//
//   SmallMutex m;
//   std::lock_guard lock(m);   // Lockable: lock_guard, unique_lock, scoped_lock
//
// Linux only (futex). Not recursive; unlock only from the holding thread.

#include <atomic>
#include <cstdint>

namespace quenlo::runtime::detail {

class SmallMutex {
public:
    SmallMutex() noexcept = default;
    SmallMutex(const SmallMutex&) = delete;
    SmallMutex& operator=(const SmallMutex&) = delete;

    void lock() noexcept {
        std::uint32_t expected = kFree;
        if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        lock_contended();
    }

    bool try_lock() noexcept {
        std::uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock() noexcept {
        if (state_.exchange(kFree, std::memory_order_release) == kSleeping) wake_one();
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kSleeping = 2;

    void lock_contended() noexcept;
    void wake_one() noexcept;

    std::atomic<std::uint32_t> state_{kFree};
};

static_assert(sizeof(SmallMutex) == 4);

}  // namespace quenlo::runtime::detail
