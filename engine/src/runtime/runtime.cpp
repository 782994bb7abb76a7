#include "runtime/runtime.hpp"

#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quenlo::runtime {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "quenlo::runtime";

std::size_t worker_count(std::size_t requested) {
    if (requested != 0) return requested;
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

struct Runtime::Impl {
    explicit Impl(std::size_t n) : ctx(static_cast<int>(n)), guard(asio::make_work_guard(ctx)) {}

    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
    std::mutex join_mutex;
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(worker_count(worker_threads))) {
    BlockingPool::install(impl_->ctx, blocking_threads);
    const std::size_t n = worker_count(worker_threads);
    impl_->threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        impl_->threads.emplace_back([ctx = &impl_->ctx] {
            // Tasks catch their own exceptions; this only guards against a
            // plain handler that throws, so that the worker keeps serving.
            for (;;) {
                try {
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

asio::io_context& Runtime::context() noexcept { return impl_->ctx; }

asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

std::size_t Runtime::worker_threads() const noexcept { return impl_->threads.size(); }

BlockingPool& Runtime::blocking_pool() { return BlockingPool::of(impl_->ctx); }

TaskHandle Runtime::spawn(asio::awaitable<void> task) { return runtime::spawn(impl_->ctx, std::move(task)); }

void Runtime::block_on_void(asio::awaitable<void> task) {
    if (impl_->ctx.stopped()) throw std::logic_error("block_on on a stopped runtime");
    std::promise<void> done;
    auto result = done.get_future();
    asio::co_spawn(asio::make_strand(impl_->ctx), std::move(task), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
    });
    result.get();
}

void Runtime::stop() {
    impl_->guard.reset();
    impl_->ctx.stop();
}

void Runtime::join() {
    std::lock_guard lock(impl_->join_mutex);
    for (auto& t : impl_->threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
}

}  // namespace quenlo::runtime
