#pragma once
// A thread pool for blocking jobs (file I/O, Argon2 hashing), so that they
// never stall the runtime's worker threads. The awaiting coroutine is resumed
// on its own executor with the job's result.
//
//   Result<std::size_t> n = co_await run_blocking([&] { return count_lines(path); });
//   Result<std::size_t> n = co_await pool.run([&] { return count_lines(path); });
//
// A job returning T gives Result<T>; a job returning Result<T> gives that
// Result<T> (no nesting); a job returning void gives Result<void>. A job that
// throws gives MqttError::io("background task failed"). Jobs cannot be
// cancelled: the awaiting coroutine waits for the job, then sees a pending
// cancellation at its next co_await. Captured references stay valid because the
// coroutine frame outlives the job.
//
// Every io_context has one pool, created on first use (hardware threads, at
// least 2) or installed beforehand with install() (the Runtime does so, and
// shares one pool among its worker contexts); run_blocking() uses the pool of
// the calling coroutine's io_context.
//
// g++ 12 destroys an aggregate temporary twice when it is created inside a
// co_await expression (a lambda with owning captures, or `Struct{...}`): bind
// such a job to a named local first and pass std::move(local).
//
//   auto job = [path = std::move(path)] { return read_whole_file(path); };
//   auto text = co_await run_blocking(std::move(job));
//
// Thread safety: run() may be called from any coroutine on any thread.

#include "error/mqtt_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace boost::asio {
class execution_context;
}

namespace quenlo::runtime {

namespace detail {
template <typename R>
struct BlockingResult {
    using type = Result<R>;
};
template <typename T>
struct BlockingResult<std::expected<T, MqttError>> {
    using type = Result<T>;
};
}  // namespace detail

template <typename F>
using BlockingResultOf = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;

// The error of a job that died without a result.
inline MqttError background_task_failed() { return MqttError::io("background task failed"); }

class BlockingPool {
public:
    // threads == 0: hardware threads, at least 2.
    explicit BlockingPool(std::size_t threads = 0);
    // Waits for running jobs; queued jobs are dropped with their awaiting coroutines.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    std::size_t threads() const noexcept;

    template <typename F>
    boost::asio::awaitable<BlockingResultOf<F>> run(F job);

    // The pool belonging to `ctx`, created on first use.
    static BlockingPool& of(boost::asio::execution_context& ctx);
    static BlockingPool& of(const boost::asio::any_io_executor& ex);
    // Gives `ctx` a pool of `threads` threads; no effect if it already has one.
    static void install(boost::asio::execution_context& ctx, std::size_t threads);
    // Gives `to` the pool of `from` (creating that one if needed); no effect if
    // `to` already has a pool.
    static void share(boost::asio::execution_context& from, boost::asio::execution_context& to);

private:
    struct Impl;
    struct Slot;
    struct Service;

    void shutdown();
    // Runs `job` on the pool; false if it threw.
    boost::asio::awaitable<bool> run_erased(std::move_only_function<void()> job);

    std::unique_ptr<Impl> impl_;
};

template <typename F>
boost::asio::awaitable<BlockingResultOf<F>> BlockingPool::run(F job) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        if (!co_await run_erased([&job] { job(); })) co_return fail(background_task_failed());
        co_return Result<void>{};
    } else {
        std::optional<R> out;
        if (!co_await run_erased([&job, &out] { out.emplace(job()); })) co_return fail(background_task_failed());
        co_return std::move(*out);
    }
}

// Runs `job` on the pool of the calling coroutine's io_context.
template <typename F>
boost::asio::awaitable<BlockingResultOf<F>> run_blocking(F job) {
    BlockingPool& pool = BlockingPool::of(co_await boost::asio::this_coro::executor);
    co_return co_await pool.run(std::move(job));
}

}  // namespace quenlo::runtime
