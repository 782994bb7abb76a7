#include "runtime/detail/small_mutex.hpp"

#include "runtime/detail/cpu_relax.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quenlo::runtime::detail {

namespace {

constexpr int kSpins = 100;

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
    // Returns at once if the word no longer holds `value`; spurious returns
    // are fine, as the caller looks again.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// A thread already asleep does not stop the others from spinning: the lock
// is held for a few instructions, and a sleep costs a system call on each
// side. A spinner that takes the lock marks it held without sleepers, and
// loses none of them: the unlock that freed it woke one, which marks the
// lock again as it takes it or goes back to sleep.
void SmallMutex::lock_contended() noexcept {
    for (int i = 0; i < kSpins; ++i) {
        std::uint32_t seen = state_.load(std::memory_order_relaxed);
        if (seen == kFree &&
            state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        cpu_relax();
    }
    // From here on the lock is taken as "held with sleepers", as this thread
    // cannot know whether others sleep: the unlock then wakes one, which at
    // worst finds nothing to do.
    while (state_.exchange(kSleeping, std::memory_order_acquire) != kFree) futex_wait(state_, kSleeping);
}

void SmallMutex::wake_one() noexcept { futex_wake_one(state_); }

}  // namespace quenlo::runtime::detail
