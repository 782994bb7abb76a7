#include "runtime/blocking_pool.hpp"

#include "log/log.hpp"
#include "runtime/log_target.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quenlo::runtime {

namespace asio = boost::asio;

namespace {

std::size_t default_threads(std::size_t requested) {
    if (requested != 0) return requested;
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

struct BlockingPool::Impl {
    explicit Impl(std::size_t n) : threads(n), pool(n) {}

    std::size_t threads;
    asio::thread_pool pool;
};

// Ties a pool to execution contexts: its threads start with the first job and
// stop at the first shutdown of a context that uses it. The contexts of one
// Runtime share a pool.
struct BlockingPool::Slot {
    explicit Slot(std::size_t n) : threads(n) {}

    BlockingPool& get() {
        std::call_once(started, [this] { pool = std::make_unique<BlockingPool>(threads); });
        if (closed.load() || !pool) throw std::logic_error("blocking pool used after its io_context shut down");
        return *pool;
    }

    // Jobs still queued are destroyed here, with the first context: what they
    // hold (their coroutines, work on another context) must go while every
    // context still exists.
    void shutdown() {
        std::call_once(started, [] {});  // no pool may start from now on
        closed = true;
        pool.reset();
    }

    const std::size_t threads;
    std::once_flag started;
    std::atomic<bool> closed{false};
    std::unique_ptr<BlockingPool> pool;
};

struct BlockingPool::Service final : asio::execution_context::service {
    static asio::execution_context::id id;

    explicit Service(asio::execution_context& ctx, std::shared_ptr<Slot> s = nullptr)
        : asio::execution_context::service(ctx), slot(s ? std::move(s) : std::make_shared<Slot>(0)) {}

    void shutdown() override { slot->shutdown(); }

    const std::shared_ptr<Slot> slot;
};

asio::execution_context::id BlockingPool::Service::id;

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(default_threads(threads))) {}

BlockingPool::~BlockingPool() { shutdown(); }

std::size_t BlockingPool::threads() const noexcept { return impl_->threads; }

void BlockingPool::shutdown() {
    impl_->pool.stop();
    impl_->pool.join();
}

BlockingPool& BlockingPool::of(asio::execution_context& ctx) { return asio::use_service<Service>(ctx).slot->get(); }

BlockingPool& BlockingPool::of(const asio::any_io_executor& ex) { return of(asio::query(ex, asio::execution::context)); }

void BlockingPool::install(asio::execution_context& ctx, std::size_t threads) {
    if (asio::has_service<Service>(ctx)) return;
    try {
        asio::make_service<Service>(ctx, std::make_shared<Slot>(threads));
    } catch (const asio::service_already_exists&) {
        // Another thread's first use won the race; that pool stays.
    }
}

void BlockingPool::share(asio::execution_context& from, asio::execution_context& to) {
    auto slot = asio::use_service<Service>(from).slot;
    if (asio::has_service<Service>(to)) return;
    try {
        asio::make_service<Service>(to, std::move(slot));
    } catch (const asio::service_already_exists&) {
    }
}

asio::awaitable<bool> BlockingPool::run_erased(std::move_only_function<void()> job) {
    auto init = [this](auto handler, std::move_only_function<void()> job) {
        // The awaiting coroutine keeps its io_context busy while the job runs.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(impl_->pool, [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
            bool ok = true;
            try {
                job();
            } catch (const std::exception& e) {
                ok = false;
                QLOG_WARN(kTarget, "Blocking job failed", {{"error", e.what()}});
            } catch (...) {
                ok = false;
                QLOG_WARN(kTarget, "Blocking job failed", {{"error", "unknown exception"}});
            }
            asio::post(work, [handler = std::move(handler), ok]() mutable { std::move(handler)(ok); });
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(init), asio::use_awaitable,
                                                                            std::move(job));
}

}  // namespace quenlo::runtime
