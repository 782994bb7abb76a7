#pragma once
// The one parking mechanism under every waiting primitive of the runtime
// (signal, channels, watch, lock). A primitive keeps its state behind its own
// SmallMutex and a WaitList of coroutines that wait for that state to change.
// A waiter is a WaitNode living in the waiting coroutine's frame:
//
//   for (;;) {
//       detail::WaitNode node(st.waiters, st.mutex);
//       {
//           std::lock_guard lock(st.mutex);
//           if (st.ready()) co_return st.take();   // the condition is checked and the
//           st.waiters.link(node);                 // node linked under the same lock,
//       }                                          // so no wake-up can be missed
//       co_await detail::park(node);               // suspends until notified
//   }                                              // and re-checks (wakes may be spurious)
//
// Invariants:
// - notify_one/notify_all pop nodes and post the parked coroutine to its own
//   executor; nothing is resumed inline on the notifying thread, so a try_send
//   from the router never runs the subscriber's code.
// - A wake is never lost to cancellation: a node that was woken but whose
//   coroutine is cancelled or destroyed before acting on it hands the wake to
//   the next node of its list.
// - A parked coroutine is recorded with its io_context; if that io_context is
//   destroyed while the coroutine is parked, the coroutine frame is destroyed
//   with it (as Asio does with its own pending operations), so nothing leaks.
// - Cancellation (a TaskHandle's abort, the loser of `||`) ends park() with
//   boost::system::system_error(operation_aborted). The cancellation signal must
//   be emitted on the waiting coroutine's executor (a strand): Runtime::spawn and
//   the `||` operator do so.
//
// Thread safety: the WaitList functions other than park() must be called with the
// lock of the state that keeps the list held; park() takes it itself.

#include "runtime/detail/small_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace quenlo::runtime::detail {

class WaitList;
struct Parked;

class WaitNode {
public:
    // `mutex` guards `list`: the state's own lock, the one the caller links under.
    WaitNode(WaitList& list, SmallMutex& mutex) noexcept : list_(&list), mutex_(&mutex) {}
    // Unlinks a node still waiting; passes on a wake the coroutine did not use.
    ~WaitNode();
    WaitNode(const WaitNode&) = delete;
    WaitNode& operator=(const WaitNode&) = delete;

private:
    friend class WaitList;
    friend struct ParkOps;

    enum class State : unsigned char { Idle, Linked, Notified };

    WaitList* list_;
    SmallMutex* mutex_;
    WaitNode* prev_ = nullptr;
    WaitNode* next_ = nullptr;
    State state_ = State::Idle;
    bool ever_linked_ = false;        // only the owning coroutine touches this flag
    std::shared_ptr<Parked> parked_;  // the suspended coroutine, once park() ran
};

class WaitList {
public:
    WaitList() noexcept = default;
    ~WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // All of these need the lock of the state that keeps the list held.
    void link(WaitNode& node) noexcept;
    bool empty() const noexcept { return head_ == nullptr; }
    // Wakes the oldest live waiter; false when there was none.
    bool notify_one();
    void notify_all();

private:
    friend class WaitNode;
    friend struct ParkOps;

    void unlink(WaitNode& node) noexcept;

    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

// Suspends the calling coroutine until `node` (linked beforehand) is notified.
// Throws boost::system::system_error(operation_aborted) when cancelled.
boost::asio::awaitable<void> park(WaitNode& node);

}  // namespace quenlo::runtime::detail
