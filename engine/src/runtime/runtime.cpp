/*
 * Runs coroutines on a group of worker threads, one io_context per thread, and lets a synchronous
 * caller wait for one. The constructor builds the contexts, shares the blocking pool among them,
 * registers them as a group and only then starts the threads. Work coming in through spawn and
 * block_on takes the next context in turn, while work guards keep idle workers running until
 * stop() releases them. Destruction stops, joins, and then tears the contexts down in two passes.
 */
#include "runtime/runtime.hpp"

#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/log_target.hpp"
#include "runtime/worker_contexts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quenlo::runtime {

namespace asio = boost::asio;

namespace {

std::size_t worker_count(std::size_t requested) {
    if (requested != 0) return requested;
    // hardware_concurrency() may return 0 when the number is not known; at least one context must
    // exist, since front() and the modulo in next() rely on it.
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// One worker's io_context, run by that worker alone. Its shutdown and
// destruction are split so that the runtime can shut every context down
// before it destroys any: a task being destroyed on one context may still hold
// an object of another (a socket accepted there, a timer).
class WorkerContext : public asio::io_context {
public:
    WorkerContext() : asio::io_context(1) {}
    using asio::io_context::destroy;
    using asio::io_context::shutdown;
};

}  // namespace

struct Runtime::Impl {
    explicit Impl(std::size_t n) {
        contexts.reserve(n);
        guards.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            contexts.push_back(std::make_unique<WorkerContext>());
            guards.push_back(asio::make_work_guard(contexts.back()->get_executor()));
        }
    }

    ~Impl() {
        for (auto& guard : guards) guard.reset();
        for (auto& ctx : contexts) ctx->shutdown();
        for (auto& ctx : contexts) ctx->destroy();
    }

    asio::io_context& next() {
        // Relaxed order is enough, since the counter only picks an index and publishes no data.
        // With three contexts, the counts 0, 1, 2, 3 give 0, 1, 2, 0.
        return *contexts[next_spawn.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    }

    std::vector<std::unique_ptr<WorkerContext>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::atomic<std::size_t> next_spawn{0};
    std::vector<std::thread> threads;
    std::mutex join_mutex;
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(worker_count(worker_threads))) {
    asio::io_context& first = *impl_->contexts.front();
    BlockingPool::install(first, blocking_threads);
    std::vector<asio::io_context*> members;
    for (auto& ctx : impl_->contexts) {
        BlockingPool::share(first, *ctx);
        members.push_back(ctx.get());
    }
    detail::join_worker_group(members);
    impl_->threads.reserve(members.size());
    for (asio::io_context* ctx : members) {
        impl_->threads.emplace_back([ctx] {
            detail::set_current_worker_context(ctx);
            // Tasks catch their own exceptions; this only guards against a
            // plain handler that throws, so that the worker keeps serving.
            for (;;) {
                try {
                    // Returns normally once the context is stopped or out of work, which ends the
                    // thread. After a handler has thrown, run() may be called again without a
                    // restart.
                    ctx->run();
                    return;
                } catch (const std::exception& e) {
                    QLOG_ERROR(kTarget, "Worker thread error", {{"error", e.what()}});
                }
            }
        });
    }
}

Runtime::~Runtime() {
    stop();
    join();
}

asio::io_context& Runtime::context() noexcept { return *impl_->contexts.front(); }

asio::any_io_executor Runtime::executor() const { return impl_->contexts.front()->get_executor(); }

std::size_t Runtime::worker_threads() const noexcept { return impl_->threads.size(); }

BlockingPool& Runtime::blocking_pool() { return BlockingPool::of(*impl_->contexts.front()); }

TaskHandle Runtime::spawn(asio::awaitable<void> task) { return runtime::spawn(impl_->next(), std::move(task)); }

void Runtime::block_on_void(asio::awaitable<void> task) {
    asio::io_context& ctx = impl_->next();
    // A stopped context would not run the task, and the wait below would never end.
    if (ctx.stopped()) throw std::logic_error("block_on on a stopped runtime");
    std::promise<void> done;
    auto result = done.get_future();
    // The handler may hold the promise by reference because this frame stays blocked in get()
    // until the handler has set it.
    asio::co_spawn(asio::make_strand(ctx), std::move(task), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
    });
    result.get();
}

void Runtime::stop() {
    for (auto& guard : impl_->guards) guard.reset();
    for (auto& ctx : impl_->contexts) ctx->stop();
}

void Runtime::join() {
    std::lock_guard lock(impl_->join_mutex);
    for (auto& t : impl_->threads) {
        // joinable() makes a repeated join() pass over threads already joined, as when the
        // destructor follows an explicit join; the id check keeps a worker from joining itself.
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
}

}  // namespace quenlo::runtime
