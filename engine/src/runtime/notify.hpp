#pragma once
// A wake-up latch for one waiting coroutine. Any number of notify() calls, from
// any thread, between two waits make one wake. A coroutine with several inputs
// names one Notify to all of them (see Channel::Receiver::notify_on_send) and
// waits on that alone: a wake is one post to its executor, where a race of
// several waits (`||`) costs a cancellation and a completion for every loser.
//
//   auto wake = std::make_shared<Notify>();
//   packets.notify_on_send(wake);
//   messages.notify_on_send(wake);
//   for (;;) { handle_what_is_queued(); co_await wake->wait(); }
//
// Semantics: notify() latches; wait() clears the latch and returns at once if it
// was set, else parks until the next notify(). A wake says only that something
// may have changed since the latch was last cleared: the waiter looks at its
// inputs after wait() returns, never before, so nothing queued is missed.
// wait() is cancellable (operation_aborted, the latch untouched).
//
// A waiter that holds no coroutine while it waits arms a callback instead:
//
//   if (!wake->arm([weak] { resume(weak); })) look_again();   // latched: nothing armed
//
// arm() clears a set latch and returns false, storing nothing; else it stores
// the callback, which the next notify() calls once, on the notifying thread
// and outside any lock (it should post, not work), clearing the latch for it.
//
// A notifier that is a completion handler of the waiter's own thread, with
// nothing of anyone else's under it on the stack (the readiness of the
// waiter's socket, say), calls notify_in_place() instead: the callback it
// calls finds woken_in_place() true and may do the waiter's work at once,
// which saves a post and the reactor poll that comes before every posted
// handler. Any other callback, one the in-place work calls included, finds it
// false.
//
// Thread safety: notify() from any thread; one waiter (wait() or an armed
// callback) at a time.

#include "runtime/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>

namespace quenlo::runtime {

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify();
    // notify() from a completion handler at the top of the waiter's thread.
    void notify_in_place();
    // True inside an armed callback that notify_in_place() called.
    static bool woken_in_place() noexcept;
    boost::asio::awaitable<void> wait();
    // False when the latch was set (now cleared); else `on_wake` waits for the next notify().
    bool arm(std::move_only_function<void()> on_wake);
    // The latch is set: a notify() now would change nothing. Only for a
    // notifier whose input the waiter looks at under a lock that the
    // notifier's change took too (a channel's): the lock orders the
    // waiter's clearing of the latch before its look, so a latch read as
    // set is cleared only before a look that finds the change.
    bool latched() const noexcept { return pending_.load(std::memory_order_acquire); }

private:
    void notify(bool in_place);

    detail::SmallMutex mutex_;
    // Set outside the mutex so that a busy waiter costs its notifiers one
    // atomic exchange and no lock.
    std::atomic<bool> pending_{false};
    detail::WaitList waiters_;
    // A callback of two pointers (a weak_ptr, say) is kept without an allocation.
    std::move_only_function<void()> armed_;
};

}  // namespace quenlo::runtime
