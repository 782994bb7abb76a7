#include "broker/sys_topics/sys_topics.hpp"

#include "broker/router/async_routing.hpp"
#include "log/log.hpp"
#include "runtime/interval.hpp"

#include <fmt/format.h>

namespace quenlo::broker::sys_topics {

SysTopicsProvider::SysTopicsProvider(std::shared_ptr<router::MessageRouter> router,
                                     std::shared_ptr<stats::BrokerStats> stats,
                                     std::chrono::steady_clock::duration interval, const time::Clock& clock)
    : router_(std::move(router)), stats_(std::move(stats)), interval_(interval), clock_(&clock) {}

runtime::TaskHandle SysTopicsProvider::start(const boost::asio::any_io_executor& ex) && {
    return runtime::spawn(ex, run(std::move(*this)));
}

boost::asio::awaitable<void> SysTopicsProvider::publish(SysMessage message) {
    QLOG_DEBUG("quenlo::broker::sys_topics", fmt::format("Publishing $SYS topic: {} = {}", message.topic, message.payload));
    codec::PublishPacket publish = make_sys_publish(message);
    co_await router::route_message(*router_, std::move(publish), std::nullopt, true);
}

boost::asio::awaitable<void> SysTopicsProvider::run(SysTopicsProvider self) {
    runtime::Interval every(co_await boost::asio::this_coro::executor, self.interval_);
    co_await every.tick();
    std::vector<SysMessage> facts = fixed_sys_messages();
    for (SysMessage& m : facts) co_await self.publish(std::move(m));
    for (;;) {
        co_await every.tick();
        const std::uint64_t uptime = stats::broker_uptime_secs(*self.stats_, *self.clock_);
        std::vector<SysMessage> batch = counter_sys_messages(*self.stats_, uptime, self.router_->retained_count(),
                                                             self.router_->subscription_count());
        for (SysMessage& m : batch) co_await self.publish(std::move(m));
    }
}

}  // namespace quenlo::broker::sys_topics
