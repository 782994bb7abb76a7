#pragma once
// The broker's two periodic storage tasks, both ended by the stop signal.
//
//   clean-up: every `cleanup_interval` (first tick at once, missed ticks
//             skipped): remove expired records (ERROR "Storage cleanup error:
//             {}" on failure), then drop the router's stale sessions (those
//             no connection holds). A zero interval is taken as 1 s, with a
//             warning.
//   expiry:   the sessions of clients that left end at their deadlines
//             (router/session_expiry.hpp).
//   flush:    every 5 s, or 600 s when only retained messages persist (first
//             tick at once): write what changed (ERROR "Storage flush error:
//             {}" on failure).

#include "broker/config/duration.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace quenlo::broker::router {
class MessageRouter;
class SessionExpiry;
}
namespace quenlo::session {
class SessionHolds;
}
namespace quenlo::broker::storage {
class BrokerStorage;
}

namespace quenlo::broker::server {

// The clean-up period to use for a configured interval.
std::chrono::steady_clock::duration storage_cleanup_period(config::Duration configured);

runtime::TaskHandle spawn_storage_cleanup(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                                          runtime::ShutdownSignal stop, std::shared_ptr<storage::BrokerStorage> storage,
                                          std::shared_ptr<router::MessageRouter> router,
                                          std::shared_ptr<session::SessionHolds> holds);

runtime::TaskHandle spawn_session_expiry(const boost::asio::any_io_executor& ex, runtime::ShutdownSignal stop,
                                         std::shared_ptr<router::SessionExpiry> expiry);

runtime::TaskHandle spawn_storage_flush(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                                        runtime::ShutdownSignal stop, std::shared_ptr<storage::BrokerStorage> storage);

}  // namespace quenlo::broker::server
