#include "broker/client_handler/lifecycle/keep_alive_sweep.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quenlo::broker::client_handler::lifecycle {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::milliseconds kSlot{250};

time::MonoTime slot_of(time::MonoTime t) {
    const auto since = t.time_since_epoch();
    const auto slots = (since + kSlot - std::chrono::nanoseconds(1)) / kSlot;
    return time::MonoTime(std::chrono::duration_cast<time::MonoTime::duration>(slots * kSlot));
}
}  // namespace

// One per io_context: the slots that have linked connections, each the head
// of a list, and one timer for the earliest.
class KeepAliveSweep final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    // Every connection's executor runs on an io_context.
    explicit KeepAliveSweep(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), timer_(static_cast<asio::io_context&>(ctx)) {}

    // `earlier`: a linking at a later slot moves to this one.
    void link(KeepAliveWake& w, time::MonoTime slot, bool earlier = false) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        if (w.linked_.load(std::memory_order_relaxed)) {
            if (!earlier || w.slot_ <= slot) return;
            unlink_locked(w);
        }
        KeepAliveWake*& head = slots_[slot];
        w.prev_ = nullptr;
        w.next_ = head;
        if (head) head->prev_ = &w;
        head = &w;
        w.slot_ = slot;
        w.linked_.store(true, std::memory_order_release);
        if (slot < timer_due_) start_timer(slot);
    }

    void unlink(KeepAliveWake& w) {
        std::lock_guard lock(mutex_);
        unlink_locked(w);
    }

    // The slot `w` was linked at, if it was.
    std::optional<time::MonoTime> take(KeepAliveWake& w) {
        std::lock_guard lock(mutex_);
        if (!w.linked_.load(std::memory_order_relaxed)) return std::nullopt;
        const time::MonoTime slot = w.slot_;
        unlink_locked(w);
        return slot;
    }

private:
    void shutdown() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        timer_.cancel();
    }

    void unlink_locked(KeepAliveWake& w) {
        if (!w.linked_.load(std::memory_order_relaxed)) return;
        if (w.prev_) {
            w.prev_->next_ = w.next_;
        } else if (auto it = slots_.find(w.slot_); it != slots_.end()) {
            it->second = w.next_;
            if (!w.next_) slots_.erase(it);
        }
        if (w.next_) w.next_->prev_ = w.prev_;
        w.prev_ = w.next_ = nullptr;
        w.linked_.store(false, std::memory_order_release);
    }

    // Needs the lock.
    void start_timer(time::MonoTime due) {
        timer_due_ = due;
        timer_.expires_at(due);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec != asio::error::operation_aborted) fire();
        });
    }

    void fire() {
        std::vector<std::shared_ptr<runtime::Notify>> due;
        {
            std::lock_guard lock(mutex_);
            timer_due_ = time::MonoTime::max();
            if (stopped_) return;
            const time::MonoTime now = std::chrono::steady_clock::now();
            while (!slots_.empty() && slots_.begin()->first <= now) {
                for (KeepAliveWake* w = slots_.begin()->second; w;) {
                    KeepAliveWake* next = w->next_;
                    due.push_back(w->wake_);
                    w->prev_ = w->next_ = nullptr;
                    w->linked_.store(false, std::memory_order_release);
                    w = next;
                }
                slots_.erase(slots_.begin());
            }
            if (!slots_.empty()) start_timer(slots_.begin()->first);
        }
        for (const auto& wake : due) wake->notify();
    }

    std::mutex mutex_;
    std::map<time::MonoTime, KeepAliveWake*> slots_;
    asio::steady_timer timer_;
    time::MonoTime timer_due_ = time::MonoTime::max();
    bool stopped_ = false;
};

asio::execution_context::id KeepAliveSweep::id;

// The wake of a connection on a clock that moves when told to: a short
// real-time poll of that clock while armed. Armed and stopped by whichever
// thread runs the connection's turn, polled on the timer's: its lock keeps
// them apart.
class KeepAliveWake::ClockWatch : public std::enable_shared_from_this<ClockWatch> {
public:
    static constexpr std::chrono::milliseconds kPoll{5};

    ClockWatch(const asio::any_io_executor& ex, const time::Clock& clock, std::weak_ptr<runtime::Notify> wake)
        : timer_(ex), clock_(clock), wake_(std::move(wake)) {}

    void arm(time::MonoTime deadline, bool earlier = false) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        if (armed_) {  // an arming is still pending: kept, or moved to an earlier deadline
            if (earlier) deadline_ = std::min(deadline_, deadline);
            return;
        }
        armed_ = true;
        deadline_ = deadline;
        poll_locked();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        timer_.cancel();
    }

private:
    void poll_locked() {
        timer_.expires_after(kPoll);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->polled(ec); });
    }

    void polled(const boost::system::error_code& ec) {
        std::shared_ptr<runtime::Notify> wake;
        {
            std::lock_guard lock(mutex_);
            if (ec || stopped_) return;
            if (clock_.mono() < deadline_) return poll_locked();
            armed_ = false;
            wake = wake_.lock();
        }
        if (wake) wake->notify();
    }

    std::mutex mutex_;
    asio::steady_timer timer_;
    const time::Clock& clock_;
    std::weak_ptr<runtime::Notify> wake_;
    time::MonoTime deadline_{};
    bool armed_ = false;
    bool stopped_ = false;
};

KeepAliveWake::KeepAliveWake(const asio::any_io_executor& ex, std::shared_ptr<runtime::Notify> wake,
                             const time::Clock& clock)
    : sweep_(&asio::use_service<KeepAliveSweep>(asio::query(ex, asio::execution::context))),
      wake_(std::move(wake)),
      clock_watch_(&clock == &time::system_clock() ? nullptr : std::make_shared<ClockWatch>(ex, clock, wake_)) {}

KeepAliveWake::~KeepAliveWake() {
    if (clock_watch_) clock_watch_->stop();
    sweep_->unlink(*this);
}

void KeepAliveWake::arm(time::MonoTime deadline, time::MonoTime now) {
    if (clock_watch_) {
        // A deadline already passed is looked at again a second later, as in the sweep.
        clock_watch_->arm(deadline >= now ? deadline + std::chrono::milliseconds(1) : now + std::chrono::seconds(1));
        return;
    }
    // An arming still pending is kept: a connection armed at every wait
    // neither reads the clock nor takes the sweep's lock while its last
    // arming stands.
    if (linked_.load(std::memory_order_acquire)) return;
    // `deadline` and `now` are the connection's clock's; the sweep keeps the
    // time still to go, on its own.
    const auto to_go = deadline >= now ? deadline - now + std::chrono::milliseconds(1)
                                       : std::chrono::duration_cast<time::MonoTime::duration>(std::chrono::seconds(1));
    sweep_->link(*this, slot_of(std::chrono::steady_clock::now() + to_go));
}

void KeepAliveWake::arm_before(time::MonoTime deadline, time::MonoTime now) {
    // The moment itself is due (unlike a keep-alive deadline, which is over only after it).
    if (clock_watch_) {
        clock_watch_->arm(std::max(deadline, now), true);
        return;
    }
    const auto to_go = deadline >= now ? deadline - now : time::MonoTime::duration{0};
    sweep_->link(*this, slot_of(std::chrono::steady_clock::now() + to_go), true);
}

void KeepAliveWake::move_to(const asio::any_io_executor& ex) {
    KeepAliveSweep* to = &asio::use_service<KeepAliveSweep>(asio::query(ex, asio::execution::context));
    if (to == sweep_) return;
    const std::optional<time::MonoTime> slot = sweep_->take(*this);
    sweep_ = to;
    if (slot) to->link(*this, *slot);
}

}  // namespace quenlo::broker::client_handler::lifecycle
