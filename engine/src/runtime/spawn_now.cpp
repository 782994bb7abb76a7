#include "runtime/spawn_now.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/version.hpp>

#include <utility>

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;

// co_spawn posts before the completion only while its coroutine never
// switched threads of execution; marking it as switched lets the completion
// be dispatched, which on `io`'s thread runs it at once.
static_assert(BOOST_VERSION / 100 % 1000 >= 78 && BOOST_VERSION / 100 % 1000 <= 86,
              "spawn_now relies on how this range of asio versions ends a co_spawn");

asio::awaitable<void> marked_switched(asio::awaitable<void> work) {
    (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
    co_await std::move(work);
}

}  // namespace

void spawn_now(asio::io_context& io, asio::awaitable<void> work, std::move_only_function<void(std::exception_ptr)> done) {
    asio::co_spawn(io, marked_switched(std::move(work)),
                   [done = std::move(done)](std::exception_ptr e) mutable { done(std::move(e)); });
}

}  // namespace quenlo::runtime
