#pragma once
// Where a new connection lives. A Runtime runs one io_context per worker
// thread; a connection's reads, writes, timers and tasks live on the context
// it was given, its home, so serving it hands no work between threads, and a
// message from one connection to another costs at most one cross-thread post.
// A home is not for good: a worker thread may run a turn of another context's
// connection (worker_context_beside), and a connection whose turns one other
// thread keeps running moves its socket and timers to that thread's context
// (the broker's turn scheduler, broker/client_handler/turns, decides when).
//
//   auto home = runtime::connection_executor(co_await asio::this_coro::executor);
//   tcp::socket socket(home);                    // accepted straight onto it
//   co_await listener.async_accept(socket, asio::use_awaitable);
//   runtime::spawn(home, serve(std::move(socket)));
//
// The Runtime deals its contexts out in turn. An executor of an io_context
// outside any Runtime (a test's own) gives that io_context itself.
//
// Thread safety: may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace quenlo::runtime {

// The executor (a plain io_context executor, no strand) of the worker context
// the next connection should live on, among the contexts of the Runtime that
// runs `ex`; `ex` itself when no Runtime runs it.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& ex);

// The plain executor of the io_context under `ex` (under a task's strand,
// say). Code that lives on one worker context, which one thread runs, needs
// no strand of its own to run one piece at a time.
boost::asio::any_io_executor context_executor(const boost::asio::any_io_executor& ex);

// The worker context the calling thread runs, when it belongs to the same
// Runtime as `home`: work that belongs on `home` may run there instead (the
// group's contexts share everything but their thread). Null on any other
// thread: a test's own io_context, another Runtime's, the blocking pool.
boost::asio::io_context* worker_context_beside(const boost::asio::io_context& home) noexcept;

// Runs `fn` once on the thread of every worker context of the Runtime that
// runs the calling coroutine (on its own context's thread alone outside any
// Runtime), and returns once every run has finished. For state each worker
// thread keeps for itself, which no other thread may touch: a value a thread
// keeps until its next use, say, let go of on every thread at once.
boost::asio::awaitable<void> run_on_every_worker(std::function<void()> fn);

namespace detail {
// Makes `contexts` one group dealt out by connection_executor(); the Runtime
// calls this once when it starts.
void join_worker_group(const std::vector<boost::asio::io_context*>& contexts);
// Called by a worker thread of the group before it runs `ctx`.
void set_current_worker_context(boost::asio::io_context* ctx);
}  // namespace detail

}  // namespace quenlo::runtime
