/*
 * Keeps a time-ordered set of session deadlines and ends each session when its time has come.
 * schedule() records a deadline and wakes the task if it is the earliest; run() calls expire_due()
 * in a loop and sleeps until the next one. expire() claims the session, reads its stored record
 * and either schedules it again or removes what is left through forget_session_remains(). The set
 * and the map by client share one mutex, which is not held across a co_await.
 */
#include "broker/router/session_expiry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "broker/router/log_target.hpp"
#include "broker/router/message_router.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/storage/session_presence.hpp"
#include "log/log.hpp"
#include "session/session_holds.hpp"

namespace quenlo::broker::router {
namespace {

namespace asio = boost::asio;

// A session looked at when its time comes that turns out to have a little
// left (its record is strictly later than the deadline only after it) is
// looked at again this much later.
constexpr std::chrono::milliseconds kLookAgain{10};
// The wait when nothing is scheduled: schedule() wakes the task anyway.
constexpr std::chrono::hours kIdleWait{24};

}  // namespace

asio::awaitable<bool> forget_session_remains(MessageRouter& router, const std::string& client_id) {
    // Done before the first co_await, so nothing routed while the store is being cleared is queued
    // for this session again.
    const bool subscribed = router.forget_session(client_id);
    const auto& storage = router.storage();
    if (!storage) co_return subscribed;
    // A failed removal is logged and the next one is still tried; the result tells about
    // subscriptions, not about the store.
    if (auto r = co_await storage->remove_queued_messages(client_id); !r)
        QLOG_WARN(kTarget,
                  fmt::format("Failed to remove queued messages for {}: {}", client_id, r.error().to_string()));
    if (auto r = co_await storage->remove_all_inflight(client_id); !r)
        QLOG_WARN(kTarget,
                  fmt::format("Failed to remove inflight messages for {}: {}", client_id, r.error().to_string()));
    co_return subscribed;
}

SessionExpiry::SessionExpiry(std::shared_ptr<MessageRouter> router, std::shared_ptr<session::SessionHolds> holds,
                             storage::NowFn now)
    : router_(std::move(router)), holds_(std::move(holds)), now_(std::move(now)) {}

void SessionExpiry::schedule(std::string client_id, storage::SystemTime deadline) {
    bool earliest = false;
    {
        std::lock_guard lock(mutex_);
        // The map finds a client's present deadline and the set orders all of them, so both must
        // change together. On a second call the old pair is erased while the map still holds its
        // time, since that time is part of the set's key.
        auto [it, added] = of_client_.try_emplace(client_id, deadline);
        if (!added) {
            deadlines_.erase({it->second, client_id});
            it->second = deadline;
        }
        // Compared before the insertion. With 12:00 at the front, a new 12:05 wakes nobody, as the
        // task looks at the set again at 12:00 anyway.
        earliest = deadlines_.empty() || deadline < deadlines_.begin()->first;
        deadlines_.emplace(deadline, std::move(client_id));
    }
    if (earliest) wake_->notify();
}

std::size_t SessionExpiry::scheduled() const {
    std::lock_guard lock(mutex_);
    return deadlines_.size();
}

std::vector<std::string> SessionExpiry::take_due(storage::SystemTime now) {
    std::vector<std::string> due;
    std::lock_guard lock(mutex_);
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        // Elements of a set are const; extracting the node allows the string to be moved out. The
        // map entry is erased first, while the string is still intact.
        auto first = deadlines_.extract(deadlines_.begin());
        of_client_.erase(first.value().second);
        due.push_back(std::move(first.value().second));
    }
    return due;
}

asio::awaitable<void> SessionExpiry::expire_due() {
    // The due identifiers are already out of both containers and the lock is released, so expire()
    // can call schedule() without deadlock.
    for (const std::string& id : take_due(now_())) co_await expire(id);
}

asio::awaitable<void> SessionExpiry::run(std::shared_ptr<SessionExpiry> expiry, runtime::ShutdownSignal stop) {
    using namespace asio::experimental::awaitable_operators;
    // Shutdown uses the same notification as schedule(), so it also ends a long sleep.
    stop.notify_on_trigger(expiry->wake_);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop.is_triggered()) {
        co_await expiry->expire_due();
        std::chrono::nanoseconds wait = kIdleWait;
        {
            std::lock_guard lock(expiry->mutex_);
            // Read after expire_due(), which may have scheduled sessions again. A deadline that
            // passed in the meantime gives a negative difference, which is raised to 0.
            if (!expiry->deadlines_.empty())
                wait = std::max<std::chrono::nanoseconds>(expiry->deadlines_.begin()->first - expiry->now_(),
                                                          std::chrono::nanoseconds(0));
        }
        timer.expires_after(wait);
        // Neither wait takes anything: racing them loses nothing.
        (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || expiry->wake_->wait());
    }
}

asio::awaitable<void> SessionExpiry::expire(const std::string& client_id) {
    // A session held or claimed is the connection's, which stores it again
    // and schedules its end when it leaves.
    auto hold = holds_->try_claim(client_id);
    if (!hold) co_return;
    const auto& storage = router_->storage();
    // get_session removes a session that has expired and reports none.
    Result<std::optional<storage::ClientSession>> stored;
    if (storage) stored = co_await storage->get_session(client_id);
    if (!stored) {
        QLOG_WARN(kTarget, fmt::format("Failed to read the session of {} at its expiry: {}", client_id,
                                       stored.error().to_string()));
    } else if (stored->has_value()) {
        const storage::ClientSession& session = **stored;
        if (!storage::is_still_connected(session) && session.expiry_interval) {
            const storage::SystemTime deadline = storage::add_secs(session.last_seen, *session.expiry_interval);
            // If the deadline is exactly now, the next look is 10 ms later; without this minimum
            // the loop would come back at once, over and over, until the record expires.
            schedule(client_id, std::max(deadline, now_() + kLookAgain));
        }
    } else {
        (void)co_await forget_session_remains(*router_, client_id);
        QLOG_INFO(kTarget, fmt::format("Session of {} expired", client_id));
    }
    // The claim lasts through the awaits above, so a connection cannot claim this identifier
    // halfway through the removal.
    holds_->release(*hold);
}

}  // namespace quenlo::broker::router
