#pragma once
// A latched broadcast: once triggered it stays triggered, and every waiter,
// present or future, sees it. It is the engine's one stop signal, and any
// one-shot "this happened" event (a task's end, a take-over).
//
//   ShutdownSignal stop;                          // copies share one state
//   runtime.spawn(serve(stop));                   // serve: co_await stop.wait();
//   stop.trigger();                               // from any thread, any number of times
//
// wait() is cancellable (abort, or the loser of `||`); cancelling a wait has no
// effect on the signal.
//
// A task that waits for several things at once on one Notify names it with
// notify_on_trigger() instead of keeping a wait() in flight: an idle
// connection then holds no coroutine for the broker's stop.
//
// Thread safety: every member may be called from any thread; copies share state.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quenlo::runtime {

class Notify;

class ShutdownSignal {
public:
    ShutdownSignal();

    // Latches the signal and wakes every waiter. Idempotent.
    void trigger() const;
    bool is_triggered() const noexcept;

    // Completes once the signal is triggered (at once if it already is).
    boost::asio::awaitable<void> wait() const;
    // Like wait(), giving up after `timeout`: true if the signal was triggered.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) const;
    // Notifies `wake` when the signal triggers, or at once if it has. Held
    // weakly: a Notify gone by then is skipped.
    void notify_on_trigger(const std::shared_ptr<Notify>& wake) const;

    // Copies are one signal: equal.
    bool operator==(const ShutdownSignal&) const = default;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quenlo::runtime
