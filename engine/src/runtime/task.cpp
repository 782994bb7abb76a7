#include "runtime/task.hpp"

#include "log/log.hpp"
#include "runtime/detail/task_strand.hpp"
#include "runtime/exception_text.hpp"
#include "runtime/log_target.hpp"
#include "runtime/shutdown_signal.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace quenlo::runtime {

namespace asio = boost::asio;

namespace {

void report_end(const std::exception_ptr& e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& err) {
        // Both sides of a `||` failed, typically both cancelled by an abort.
        report_end(err.first_exception());
    } catch (const boost::system::system_error& err) {
        if (err.code() == asio::error::operation_aborted) {
            QLOG_DEBUG(kTarget, "Task cancelled");
            return;
        }
        QLOG_ERROR(kTarget, "Task failed", {{"error", err.what()}});
    } catch (...) {
        QLOG_ERROR(kTarget, "Task failed", {{"error", exception_text(e)}});
    }
}

}  // namespace

struct TaskHandle::State {
    explicit State(asio::any_io_executor s) : strand(std::move(s)) {}

    asio::any_io_executor strand;
    // Only touched on `strand`: emitted by abort(), connected by co_spawn.
    asio::cancellation_signal cancel;
    ShutdownSignal done;
};

namespace {

TaskHandle spawn_on(asio::any_io_executor strand, asio::awaitable<void> task) {
    auto st = std::make_shared<TaskHandle::State>(strand);
    // The completion runs on the strand; co_spawn then forwards cancellation
    // through a dispatch on that strand as well.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(st->cancel.slot(), asio::bind_executor(strand, [st](std::exception_ptr e) {
                                                    report_end(e);
                                                    st->done.trigger();
                                                })));
    return TaskHandle(std::move(st));
}

}  // namespace

// A task's strand hands itself on as a continuation: when the strand has more
// to run after a turn (a wake the task gave itself, say), the worker that ran
// the turn runs it next instead of waking an idle worker for it
// (detail::TaskStrand names that type).
TaskHandle spawn(asio::io_context& ctx, asio::awaitable<void> task) {
    return spawn_on(asio::prefer(asio::make_strand(ctx), asio::execution::relationship.continuation), std::move(task));
}

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    // A new strand on the underlying io_context, not one nested in the caller's
    // strand, so that the new task runs in parallel with its spawner.
    if (asio::io_context* ctx = detail::io_context_of(ex)) return spawn(*ctx, std::move(task));
    return spawn_on(asio::make_strand(ex), std::move(task));
}

bool TaskHandle::is_finished() const noexcept { return !state_ || state_->done.is_triggered(); }

void TaskHandle::abort() const {
    if (is_finished()) return;
    asio::post(state_->strand, [st = state_] {
        // Once finished, co_spawn's state behind the slot is gone.
        if (!st->done.is_triggered()) st->cancel.emit(asio::cancellation_type::terminal);
    });
}

namespace {

asio::awaitable<void> nothing() { co_return; }
asio::awaitable<bool> ended() { co_return true; }

}  // namespace

asio::awaitable<void> TaskHandle::join() const {
    if (!state_) return nothing();
    return state_->done.wait();
}

asio::awaitable<bool> TaskHandle::join_for(std::chrono::steady_clock::duration timeout) const {
    if (!state_) return ended();
    return state_->done.wait_for(timeout);
}

}  // namespace quenlo::runtime
