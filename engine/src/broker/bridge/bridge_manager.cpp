#include "broker/bridge/bridge_manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "broker/bridge/bridge_connection.hpp"
#include "broker/bridge/log_target.hpp"
#include "broker/bridge/loop_prevention.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> bridge_task(std::shared_ptr<BridgeConnection> bridge) {
    auto ran = co_await bridge->run();
    if (!ran) QLOG_ERROR(kManagerTarget, fmt::format("Bridge task error: {}", ran.error().to_string()));
}

}  // namespace

BridgeManager::BridgeManager(std::shared_ptr<router::MessageRouter> router, std::shared_ptr<stats::BrokerStats> stats,
                             const time::Clock& clock)
    : router_(std::move(router)), stats_(std::move(stats)), clock_(clock) {}

BridgeManager::~BridgeManager() { stop_all(); }

BridgeResult<void> BridgeManager::add_bridge(const asio::any_io_executor& executor, config::BridgeConfig config) {
    const std::string name = config.name;
    {
        std::lock_guard lock(mutex_);
        if (bridges_.contains(name)) return fail(BridgeError::configuration(fmt::format("Bridge '{}' already exists", name)));
        if (loop_prevention_) {
            if (loop_prevention_->ttl() != config.loop_prevention_ttl ||
                loop_prevention_->max_size() != config.loop_prevention_cache_size) {
                QLOG_WARN(kManagerTarget,
                          "Bridge has different loop prevention settings than active config; using active config",
                          {{"bridge", name},
                           {"bridge_ttl_secs", std::to_string(config.loop_prevention_ttl.secs())},
                           {"bridge_cache_size", std::to_string(config.loop_prevention_cache_size)},
                           {"active_ttl_secs", std::to_string(loop_prevention_->ttl().secs())},
                           {"active_cache_size", std::to_string(loop_prevention_->max_size())}});
            }
        } else {
            loop_prevention_ = std::make_shared<LoopPrevention>(config.loop_prevention_ttl,
                                                                config.loop_prevention_cache_size, clock_);
            QLOG_INFO(kManagerTarget, "Loop prevention initialized from bridge config",
                      {{"ttl_secs", std::to_string(config.loop_prevention_ttl.secs())},
                       {"cache_size", std::to_string(config.loop_prevention_cache_size)}});
        }
    }
    auto bridge = BridgeConnection::create(std::move(config), router_, executor, stats_);
    if (!bridge) return fail(bridge.error());
    if (stats_) stats_->bridges_configured.fetch_add(1);
    (*bridge)->start();
    runtime::TaskHandle task = runtime::spawn(executor, bridge_task(*bridge));
    std::lock_guard lock(mutex_);
    add_outbound_patterns((*bridge)->config().topics);
    bridges_.insert_or_assign(name, std::move(*bridge));
    tasks_.insert_or_assign(name, std::move(task));
    return {};
}

std::vector<std::pair<std::string, std::shared_ptr<BridgeConnection>>> BridgeManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return {bridges_.begin(), bridges_.end()};
}

void BridgeManager::add_outbound_patterns(const std::vector<config::TopicMapping>& mappings) {
    const std::vector<std::string>* current = outbound_.load(std::memory_order_acquire);
    auto list = std::make_unique<std::vector<std::string>>(current ? *current : std::vector<std::string>{});
    for (const auto& mapping : mappings) {
        if (mapping.direction != config::TopicDirection::in) list->push_back(mapping.pattern);
    }
    outbound_.store(list.get(), std::memory_order_release);
    outbound_lists_.push_back(std::move(list));
}

bool BridgeManager::takes(std::string_view topic) const {
    const std::vector<std::string>* patterns = outbound_.load(std::memory_order_acquire);
    if (!patterns || topic.starts_with("$SYS/")) return false;
    return std::ranges::any_of(*patterns,
                               [&](const std::string& pattern) { return codec::topic_matches_filter(topic, pattern); });
}

void BridgeManager::handle_outgoing(const codec::PublishPacket& publish) {
    const std::string_view topic = publish.topic.view();
    if (!takes(topic)) return;
    QLOG_DEBUG(kManagerTarget, "handle_outgoing called",
               {{"topic", std::string(topic)}, {"payload_len", std::to_string(publish.payload.size())}});
    const auto bridges = snapshot();
    if (bridges.empty()) {
        QLOG_DEBUG(kManagerTarget, "no bridges configured", {{"topic", std::string(topic)}});
        return;
    }
    QLOG_DEBUG(kManagerTarget, "forwarding to bridges",
               {{"topic", std::string(topic)}, {"bridge_count", std::to_string(bridges.size())}});
    for (const auto& [name, bridge] : bridges) {
        QLOG_DEBUG(kManagerTarget, "calling forward_message", {{"bridge", name}, {"topic", std::string(topic)}});
        if (auto forwarded = bridge->forward_message(publish); !forwarded)
            QLOG_ERROR(kManagerTarget,
                       fmt::format("Bridge '{}' failed to forward message: {}", name, forwarded.error().to_string()));
    }
}

void BridgeManager::stop_all() {
    for (const auto& [name, bridge] : snapshot()) bridge->stop();
}

std::vector<runtime::TaskHandle> BridgeManager::tasks() const {
    std::lock_guard lock(mutex_);
    std::vector<runtime::TaskHandle> out;
    for (const auto& [name, task] : tasks_) out.push_back(task);
    return out;
}

std::vector<BridgeReport> BridgeManager::reports() const {
    std::vector<BridgeReport> out;
    for (const auto& [name, bridge] : snapshot()) out.push_back(bridge->report());
    return out;
}

std::shared_ptr<LoopPrevention> BridgeManager::loop_prevention() const {
    std::lock_guard lock(mutex_);
    return loop_prevention_;
}

}  // namespace quenlo::broker::bridge
