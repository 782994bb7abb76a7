#include "runtime/notify.hpp"

namespace quenlo::runtime {

void Notify::notify() {
    // Already latched: the waiter has not cleared it yet, so it will look at
    // its inputs after this change anyway.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    // The waiter clears the latch and links itself under the mutex, so taking
    // it here cannot fall between the two.
    std::lock_guard lock(mutex_);
    waiters_.notify_one();
}

boost::asio::awaitable<void> Notify::wait() {
    for (;;) {
        detail::WaitNode node(waiters_);
        {
            std::lock_guard lock(mutex_);
            if (pending_.exchange(false, std::memory_order_acq_rel)) co_return;
            waiters_.link(node);
        }
        co_await detail::park(node);
    }
}

}  // namespace quenlo::runtime
