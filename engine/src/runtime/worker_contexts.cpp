/*
 * Ties io_contexts into one shared Group by installing a GroupService on each, so that any
 * executor leads through its context to the whole member list. New connections are dealt out
 * through that service, while two thread_local pointers let a worker thread tell whether another
 * context is in its own group. join_worker_group() has to run before set_current_worker_context(),
 * which otherwise records no group, and once per context, since make_service throws on a
 * duplicate.
 */
#include "runtime/worker_contexts.hpp"

#include "runtime/detail/task_strand.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>

namespace quenlo::runtime {

namespace asio = boost::asio;

namespace {

struct Group {
    std::vector<asio::io_context*> contexts;
    std::atomic<std::size_t> next{0};
};

// Marks a context as a member of a Runtime's group. The group is shared, so
// any member may deal out any other; the Runtime outlives every use.
class GroupService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    // Made only by join_worker_group(); the one-argument form is never used
    // (connection_executor() checks for the service first).
    explicit GroupService(asio::execution_context& ctx, std::shared_ptr<Group> group = nullptr)
        : asio::execution_context::service(ctx), group_(std::move(group)) {}

    const Group& group() const { return *group_; }

    asio::io_context& deal() {
        // Relaxed order is enough because the counter only hands out numbers and publishes no
        // other data. With three contexts, counts 0, 1, 2, 3 give members 0, 1, 2, 0.
        const std::size_t i = group_->next.fetch_add(1, std::memory_order_relaxed) % group_->contexts.size();
        return *group_->contexts[i];
    }

private:
    void shutdown() override {}

    std::shared_ptr<Group> group_;
};

asio::execution_context::id GroupService::id;

// The context the calling worker thread runs, and its group.
thread_local asio::io_context* current_worker = nullptr;
thread_local const Group* current_group = nullptr;

}  // namespace

asio::any_io_executor connection_executor(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    // use_service() would create a missing service, here one with a null group that deal() would
    // then dereference.
    if (!asio::has_service<GroupService>(ctx)) return ex;
    return asio::use_service<GroupService>(ctx).deal().get_executor();
}

asio::any_io_executor context_executor(const asio::any_io_executor& ex) {
    if (asio::io_context* ctx = detail::io_context_of(ex)) return ctx->get_executor();
    return ex;
}

asio::io_context* worker_context_beside(const asio::io_context& home) noexcept {
    if (current_worker == &home) return current_worker;
    if (!current_group) return nullptr;
    const auto& members = current_group->contexts;
    // Compares addresses only, so `home` may be a context of any group or of none.
    return std::find(members.begin(), members.end(), &home) != members.end() ? current_worker : nullptr;
}

asio::awaitable<void> run_on_every_worker(std::function<void()> fn) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::io_context* own = detail::io_context_of(ex);
    std::vector<asio::io_context*> contexts;
    if (own && asio::has_service<GroupService>(*own)) {
        contexts = asio::use_service<GroupService>(*own).group().contexts;
    } else if (own) {
        contexts = {own};
    }
    struct Runs {
        std::atomic<std::size_t> left;
        Notify done;
    };
    auto runs = std::make_shared<Runs>();
    // Set before the first post, since a run can finish on another thread while this loop is still
    // posting. With three contexts the count goes 3, 2, 1, 0, and the run that takes it from 1
    // notifies.
    runs->left = contexts.size();
    for (asio::io_context* ctx : contexts) {
        asio::post(ctx->get_executor(), [runs, fn] {
            fn();
            if (runs->left.fetch_sub(1, std::memory_order_acq_rel) == 1) runs->done.notify();
        });
    }
    // Without contexts no run would ever notify, and the wait would not end.
    if (!contexts.empty()) co_await runs->done.wait();
}

namespace detail {

void set_current_worker_context(asio::io_context* ctx) {
    current_worker = ctx;
    // A plain pointer: the services' shared_ptr keeps the group alive, so it is good only while
    // those contexts exist.
    current_group = asio::has_service<GroupService>(*ctx) ? &asio::use_service<GroupService>(*ctx).group() : nullptr;
}

void join_worker_group(const std::vector<asio::io_context*>& contexts) {
    auto group = std::make_shared<Group>();
    group->contexts = contexts;
    for (asio::io_context* ctx : contexts) asio::make_service<GroupService>(*ctx, group);
}

}  // namespace detail

}  // namespace quenlo::runtime
