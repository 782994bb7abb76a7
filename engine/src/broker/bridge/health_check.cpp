// BridgeConnection: the health check that runs while the bridge is on a
// backup broker. It probes the primary broker at once and then every
// primary_health_check_interval; when the primary answers, it closes the
// backup connection, and the next connection cycle (which always begins with
// the primary) moves the bridge back.
#include "broker/bridge/bridge_connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "broker/bridge/log_target.hpp"
#include "broker/bridge/primary_probe.hpp"
#include "log/log.hpp"
#include "runtime/interval.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace asio = boost::asio;
constexpr auto kProbeTimeLimit = std::chrono::seconds(5);
constexpr auto kDefaultInterval = std::chrono::seconds(30);

}  // namespace

void BridgeConnection::start_health_check() {
    stop_health_check();
    auto task = runtime::spawn(executor_, health_check(weak_from_this(), config_.name, config_.remote_address,
                                                       config_.primary_health_check_interval.to_chrono()));
    std::lock_guard lock(health_mutex_);
    health_task_ = std::move(task);
}

void BridgeConnection::stop_health_check() {
    runtime::TaskHandle task;
    {
        std::lock_guard lock(health_mutex_);
        task = std::exchange(health_task_, {});
    }
    task.abort();
}

// Holds the bridge weakly: it must not keep a dropped bridge alive.
asio::awaitable<void> BridgeConnection::health_check(std::weak_ptr<BridgeConnection> weak, std::string name,
                                                     std::string primary, std::chrono::nanoseconds interval) {
    auto period = std::chrono::duration_cast<runtime::SteadyDuration>(interval);
    if (period <= runtime::SteadyDuration::zero()) period = kDefaultInterval;
    runtime::Interval every(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await every.tick();
        {
            auto self = weak.lock();
            if (!self || !self->running_.load()) co_return;
            std::lock_guard lock(self->status_mutex_);
            if (self->active_broker_ && self->active_broker_->is_primary()) {
                QLOG_DEBUG(kConnectionTarget, "Health check: already on primary, stopping");
                co_return;
            }
        }
        if (!co_await probe_tcp(primary, kProbeTimeLimit)) continue;
        auto self = weak.lock();
        if (!self || !self->running_.load()) co_return;
        QLOG_DEBUG(kConnectionTarget, fmt::format("Bridge '{}': primary broker {} responded to probe", name, primary));
        QLOG_INFO(kConnectionTarget,
                  fmt::format("Bridge '{}': primary broker {} is available, triggering failback", name, primary));
        {
            std::lock_guard lock(self->status_mutex_);
            ++self->status_.failbacks;
        }
        auto client = self->client_;
        self.reset();
        (void)co_await client->disconnect();
        co_return;
    }
}

}  // namespace quenlo::broker::bridge
