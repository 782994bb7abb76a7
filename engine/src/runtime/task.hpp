#pragma once
// Spawned tasks and their handles. Each task runs on a strand of its own over
// its io_context, so its code never runs on two threads at once and its state
// needs no lock; tasks run concurrently with each other (in parallel when their
// io_contexts are run by different threads, as a Runtime's workers are).
//
//   TaskHandle h = runtime::spawn(ctx, run_flush_task(storage, stop));
//   h.abort();                                    // cancellation, delivered on its strand
//   bool ended = co_await h.join_for(5s);         // false: it ignored the abort; left running
//
// Aborting cancels the operation the task is suspended in (timers, sockets,
// every wait of this folder); the task then sees
// boost::system::system_error(operation_aborted) at that co_await and every
// later one. A task that blocks cancellation (or catches it and goes on) keeps
// running; nothing waits for it past a deadline. An exception escaping a task
// is caught at its boundary and logged at ERROR as "Task failed" (target
// quenlo::runtime); cancellation is logged at DEBUG. Dropping a handle detaches
// the task.
//
// Because a task's code and the cancellation of its operations all run on its
// strand, a task may race the waits of this folder with `||`
// (boost/asio/experimental/awaitable_operators.hpp). Race only waits that take
// nothing, e.g. `co_await (rx.wait_ready() || stop.wait())`: a receive that
// completes just as it loses the race takes its item with it, and so would a
// socket read its bytes.
//
// Thread safety: handles are copyable and every member may be called from any
// thread; copies refer to the same task.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace quenlo::runtime {

class TaskHandle {
public:
    // An empty handle, which counts as finished.
    TaskHandle() = default;

    bool is_finished() const noexcept;
    // Requests cancellation of the task. No effect once it finished.
    void abort() const;
    // Completes when the task has ended (normally, by exception or cancelled).
    boost::asio::awaitable<void> join() const;
    // Waits at most `timeout`; true if the task has ended.
    boost::asio::awaitable<bool> join_for(std::chrono::steady_clock::duration timeout) const;

    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Starts `task` on a new strand of `ctx`.
TaskHandle spawn(boost::asio::io_context& ctx, boost::asio::awaitable<void> task);
// Starts `task` on a new strand of the execution context behind `ex`, e.g. from
// inside a task: `spawn(co_await boost::asio::this_coro::executor, child())`
// (which keeps the child on its parent's worker thread).
TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

}  // namespace quenlo::runtime
