#pragma once
// The resource monitor's clean-up task: every minute (first tick at once) it
// gives every connection whose message window has run out a fresh one; the
// broker's stop ends it (DEBUG "Resource monitor cleanup task shutting down",
// target quenlo::broker::server).

#include "broker/resource_monitor/resource_monitor.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace quenlo::broker::resource_monitor {

inline constexpr std::chrono::seconds kCleanupInterval{60};

runtime::TaskHandle spawn_cleanup(const boost::asio::any_io_executor& ex, std::shared_ptr<ResourceMonitor> monitor,
                                  runtime::ShutdownSignal stop,
                                  std::chrono::steady_clock::duration interval = kCleanupInterval);

}  // namespace quenlo::broker::resource_monitor
