#include "runtime/shutdown_signal.hpp"

#include "runtime/detail/wait_list.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace quenlo::runtime {

namespace asio = boost::asio;

struct ShutdownSignal::State {
    detail::SmallMutex mutex;
    std::atomic<bool> triggered{false};
    detail::WaitList waiters;
    // Weak, so that connections that come and go leave only an expired entry,
    // swept once their number has doubled.
    std::vector<std::weak_ptr<Notify>> notifies;
    std::size_t sweep_at = 64;
};

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<State>()) {}

void ShutdownSignal::trigger() const {
    std::vector<std::weak_ptr<Notify>> notifies;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->triggered.exchange(true)) return;
        state_->waiters.notify_all();
        notifies.swap(state_->notifies);
    }
    for (const auto& weak : notifies) {
        if (auto wake = weak.lock()) wake->notify();
    }
}

void ShutdownSignal::notify_on_trigger(const std::shared_ptr<Notify>& wake) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->triggered.load(std::memory_order_relaxed)) {
            auto& list = state_->notifies;
            if (list.size() >= state_->sweep_at) {
                std::erase_if(list, [](const std::weak_ptr<Notify>& w) { return w.expired(); });
                state_->sweep_at = std::max<std::size_t>(64, list.size() * 2);
            }
            list.push_back(wake);
            return;
        }
    }
    wake->notify();
}

bool ShutdownSignal::is_triggered() const noexcept { return state_->triggered.load(std::memory_order_acquire); }

namespace {

// Member coroutines forward to free ones holding the shared state by value, so
// the awaitable stays valid even if the handle it came from is gone.
asio::awaitable<void> wait_on(std::shared_ptr<ShutdownSignal::State> st) {
    for (;;) {
        detail::WaitNode node(st->waiters, st->mutex);
        {
            std::lock_guard lock(st->mutex);
            if (st->triggered.load(std::memory_order_relaxed)) co_return;
            st->waiters.link(node);
        }
        co_await detail::park(node);
    }
}

asio::awaitable<bool> race_with_timer(ShutdownSignal signal, std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    try {
        auto which = co_await (signal.wait() || timer.async_wait(asio::use_awaitable));
        co_return which.index() == 0 || signal.is_triggered();
    } catch (const asio::multiple_exceptions& e) {
        // Cancelled from outside: both branches ended with operation_aborted.
        std::rethrow_exception(e.first_exception());
    }
}

asio::awaitable<bool> wait_for_on(ShutdownSignal signal, std::chrono::steady_clock::duration timeout) {
    if (signal.is_triggered()) co_return true;
    if (timeout <= std::chrono::steady_clock::duration::zero()) co_return false;
    // The race runs on a strand of its own so that the loser's cancellation is
    // serialised with it whatever executor the caller runs on.
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(ex), race_with_timer(signal, timeout), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ShutdownSignal::wait() const { return wait_on(state_); }

asio::awaitable<bool> ShutdownSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
    return wait_for_on(*this, timeout);
}

}  // namespace quenlo::runtime
