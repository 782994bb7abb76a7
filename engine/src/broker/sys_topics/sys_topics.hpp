#pragma once
// The $SYS publisher: one task per running broker. At its first tick it
// publishes the fixed facts, then at every later tick (every 10 s) the counter
// topics (sys_messages.hpp), each through the router like any PUBLISH, so
// subscribers get them and new subscribers find them retained. It holds no
// stop signal: the broker aborts its task at shutdown, possibly mid-batch.
//
//   auto task = SysTopicsProvider(router, stats).start(executor);
//   ...
//   task.abort();
//
// DEBUG "Publishing $SYS topic: {} = {}" per message (target
// quenlo::broker::sys_topics).

#include "broker/stats/broker_stats.hpp"
#include "broker/sys_topics/sys_messages.hpp"
#include "runtime/task.hpp"
#include "time/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quenlo::broker::router {
class MessageRouter;
}

namespace quenlo::broker::sys_topics {

class SysTopicsProvider {
public:
    static constexpr std::chrono::seconds kInterval{10};

    // `clock` (the uptime's wall clock) must outlive the task.
    SysTopicsProvider(std::shared_ptr<router::MessageRouter> router, std::shared_ptr<stats::BrokerStats> stats,
                      std::chrono::steady_clock::duration interval = kInterval,
                      const time::Clock& clock = time::system_clock());

    // Spawns the publishing task; the provider moves into it.
    runtime::TaskHandle start(const boost::asio::any_io_executor& ex) &&;

    boost::asio::awaitable<void> publish(SysMessage message);

private:
    static boost::asio::awaitable<void> run(SysTopicsProvider self);

    std::shared_ptr<router::MessageRouter> router_;
    std::shared_ptr<stats::BrokerStats> stats_;
    std::chrono::steady_clock::duration interval_;
    const time::Clock* clock_;
};

}  // namespace quenlo::broker::sys_topics
