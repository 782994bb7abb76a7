#pragma once
// The end of sessions whose clients are away. A session that outlives its
// connection ends when its Session Expiry Interval has passed since the
// connection closed [MQTT-3.1.2-23]; from then on nothing of it may reach a
// later connection of its client identifier: its subscriptions leave the
// router at that moment (not at the next clean-up), so nothing routed
// afterwards is queued for it, and its record, offline queue and in-flight
// records leave the store.
//
//   auto expiry = std::make_shared<SessionExpiry>(router, holds);
//   runtime::spawn(ex, SessionExpiry::run(expiry, stop));   // the broker's task
//   expiry.schedule("c1", closed_at + 300s);     // a connection's end
//
// The stored session decides, read under the session's hold when its time
// comes: a client that came back (and maybe left again since) has a record
// that has not expired, which is left alone (and looked at again at its own
// deadline); a session that a connection holds or claims is that
// connection's. One timer serves every session: the earliest deadline. A
// client has one deadline at a time, its latest: a client that comes and
// goes adds no entries.
//
// Thread safety: schedule() from any thread; run() once, on one executor.

#include <boost/asio/awaitable.hpp>

#include <set>
#include <unordered_map>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/storage/stored_time.hpp"
#include "runtime/notify.hpp"
#include "runtime/shutdown_signal.hpp"

namespace quenlo::session {
class SessionHolds;
}

namespace quenlo::broker::router {

class MessageRouter;

// What is left in the router and the store of a session that ended while its
// client was away: subscriptions, change-only state, offline queue, in-flight
// records. The caller holds the session (SessionHolds) and has found no live
// stored session; a client registered meanwhile keeps its subscriptions.
// True when it held subscriptions.
boost::asio::awaitable<bool> forget_session_remains(MessageRouter& router, const std::string& client_id);

class SessionExpiry {
public:
    SessionExpiry(std::shared_ptr<MessageRouter> router, std::shared_ptr<session::SessionHolds> holds,
                  storage::NowFn now = storage::system_now);

    // The session of `client_id` may end at `deadline` (in place of an
    // earlier deadline of the client's).
    void schedule(std::string client_id, storage::SystemTime deadline);
    // Ends sessions as their deadlines pass, until `stop`; the task keeps `expiry`.
    static boost::asio::awaitable<void> run(std::shared_ptr<SessionExpiry> expiry, runtime::ShutdownSignal stop);
    // Ends the sessions whose deadlines have passed (run's step).
    boost::asio::awaitable<void> expire_due();

    std::size_t scheduled() const;

private:
    // The scheduled identifiers whose deadline has passed, taken out.
    std::vector<std::string> take_due(storage::SystemTime now);
    boost::asio::awaitable<void> expire(const std::string& client_id);

    std::shared_ptr<MessageRouter> router_;
    std::shared_ptr<session::SessionHolds> holds_;
    storage::NowFn now_;
    std::shared_ptr<runtime::Notify> wake_ = std::make_shared<runtime::Notify>();
    mutable std::mutex mutex_;
    std::set<std::pair<storage::SystemTime, std::string>> deadlines_;
    std::unordered_map<std::string, storage::SystemTime> of_client_;
};

}  // namespace quenlo::broker::router
