#pragma once
// Runs a coroutine on an io_context, started at once when called on that
// context's thread, and calls `done` in place as soon as it ends. asio's
// co_spawn posts once more before it calls the completion of a coroutine that
// never waited, so that the completion never runs inside the co_spawn call; a
// post costs a reactor poll ahead of the posted handler, and a connection's
// turn at light load is little more than its start and its end. So `done` may
// run before spawn_now() returns: it must not need the caller's state.
//
//   runtime::spawn_now(io, serve_turn(self), [self](std::exception_ptr e) {
//       if (e) end_by_fault(self, e);
//   });
//
// Thread safety: from any thread; off `io`'s thread the start is posted.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace quenlo::runtime {

void spawn_now(boost::asio::io_context& io, boost::asio::awaitable<void> work,
               std::move_only_function<void(std::exception_ptr)> done);

}  // namespace quenlo::runtime
