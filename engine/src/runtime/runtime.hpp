#pragma once
// The multi-threaded asynchronous runtime: N worker threads, each running an
// io_context of its own, a blocking pool beside them (shared by all), and a
// bridge from synchronous code.
//
//   Runtime rt;                                  // hardware threads
//   TaskHandle h = rt.spawn(accept_loop(listener, stop));
//   int n = rt.block_on(count_sessions(storage)); // main() and tests
//   rt.stop(); rt.join();                        // or let the destructor do both
//
// Tasks spawned here each run on a strand of their own, on the workers' contexts
// in turn (see task.hpp); a task spawned from a task stays on its spawner's
// context, and runtime::connection_executor() (worker_contexts.hpp) deals out
// the context for a new connection. Work never moves between contexts by
// itself: a task's code, I/O and timers stay on its own worker thread, and a
// wake from another thread is posted to it. context() and executor() are those
// of the first worker.
// stop() ends the workers at once; tasks still pending are destroyed with the
// runtime (their frames unwound, nothing resumed), after every context was
// shut down, so a frame may hold objects of another worker's context. Orderly
// shutdown is the engine's business: a ShutdownSignal and a TaskGroup deadline
// first.
//
// Thread safety: spawn, executor, context and stop may be called from any
// thread; block_on and join must not be called from a worker thread (they
// would wait for themselves).

#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>

namespace boost::asio {
class io_context;
}

namespace quenlo::runtime {

class BlockingPool;

namespace detail {
template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}
}  // namespace detail

class Runtime {
public:
    // 0 threads: the number of hardware threads (at least 1 worker, 2 blocking).
    explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
    // stop() and join().
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() noexcept;
    boost::asio::any_io_executor executor() const;
    std::size_t worker_threads() const noexcept;
    BlockingPool& blocking_pool();

    TaskHandle spawn(boost::asio::awaitable<void> task);

    // Runs `task` on the workers and waits for its result; rethrows what it throws.
    template <typename T>
    T block_on(boost::asio::awaitable<T> task);

    void stop();
    void join();

private:
    void block_on_void(boost::asio::awaitable<void> task);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <typename T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        block_on_void(std::move(task));
    } else {
        std::optional<T> out;
        block_on_void(detail::store_result(std::move(task), &out));
        return std::move(*out);
    }
}

}  // namespace quenlo::runtime
