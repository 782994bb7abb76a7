#include "runtime/notify.hpp"

#include <utility>

namespace quenlo::runtime {
namespace {

// Set for the length of each armed callback's call, to what its notifier
// said: a callback called from inside another one's in-place work sees its
// own notifier's word, not the outer one's.
thread_local bool callback_in_place = false;

}  // namespace

void Notify::notify() { notify(false); }

void Notify::notify_in_place() { notify(true); }

bool Notify::woken_in_place() noexcept { return callback_in_place; }

void Notify::notify(bool in_place) {
    // Already latched: the waiter has not cleared it yet, so it will look at
    // its inputs after this change anyway.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    // The waiter clears the latch and links itself under the mutex, so taking
    // it here cannot fall between the two.
    std::move_only_function<void()> armed;
    {
        std::lock_guard lock(mutex_);
        if (armed_) {
            // The callback's waiter looks at its inputs after this, as a
            // woken coroutine would after clearing the latch itself.
            armed = std::exchange(armed_, nullptr);
            pending_.store(false, std::memory_order_release);
        } else {
            waiters_.notify_one();
        }
    }
    if (!armed) return;
    struct InPlace {
        bool outer;
        explicit InPlace(bool now) : outer(std::exchange(callback_in_place, now)) {}
        ~InPlace() { callback_in_place = outer; }
    } scope(in_place);
    armed();
}

bool Notify::arm(std::move_only_function<void()> on_wake) {
    std::lock_guard lock(mutex_);
    if (pending_.exchange(false, std::memory_order_acq_rel)) return false;
    armed_ = std::move(on_wake);
    return true;
}

boost::asio::awaitable<void> Notify::wait() {
    for (;;) {
        detail::WaitNode node(waiters_, mutex_);
        {
            std::lock_guard lock(mutex_);
            if (pending_.exchange(false, std::memory_order_acq_rel)) co_return;
            waiters_.link(node);
        }
        co_await detail::park(node);
    }
}

}  // namespace quenlo::runtime
