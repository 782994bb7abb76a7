#include "runtime/spawn_now.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>

#include <utility>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;

// A coroutine is started here as co_spawn starts one, without what co_spawn
// adds around it: a dispatch before the start, a second frame for the
// function that makes the coroutine, a work guard for the completion's
// executor, and a dispatch of the completion. A turn of a connection at light
// load is little more than its start and its end, so these are most of it.
static_assert(BOOST_VERSION / 100 % 1000 >= 78 && BOOST_VERSION / 100 % 1000 <= 86,
              "spawn_now relies on how this range of asio versions starts a thread of coroutines");

using EntryPoint = asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

// The bottom of the coroutine's stack: `done` runs in place once `work` ends.
// The guard keeps `io` running while the work waits on something that is not
// an operation of its own (a Notify, say).
EntryPoint run_then(asio::io_context& io, asio::awaitable<void> work,
                    std::move_only_function<void(std::exception_ptr)> done) {
    const auto guard = asio::make_work_guard(io);
    std::exception_ptr e;
    try {
        co_await std::move(work);
    } catch (...) {
        e = std::current_exception();
    }
    done(std::move(e));
}

void launch(asio::io_context& io, asio::awaitable<void> work, std::move_only_function<void(std::exception_ptr)> done) {
    const asio::any_io_executor executor = io.get_executor();
    asio::detail::awaitable_thread<asio::any_io_executor>(run_then(io, std::move(work), std::move(done)), executor,
                                                          asio::cancellation_slot(), asio::cancellation_state())
        .launch();
}

}  // namespace

void spawn_now(asio::io_context& io, asio::awaitable<void> work, std::move_only_function<void(std::exception_ptr)> done) {
    if (io.get_executor().running_in_this_thread()) {
        launch(io, std::move(work), std::move(done));
        return;
    }
    asio::post(io, [&io, work = std::move(work), done = std::move(done)]() mutable {
        launch(io, std::move(work), std::move(done));
    });
}

}  // namespace quenlo::runtime
