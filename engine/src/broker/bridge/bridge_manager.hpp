#pragma once
// Every bridge of one running broker: the registry by name, the bridge tasks,
// and the one loop-prevention cache they share. The router offers it every
// message routed with forwarding on (handle_outgoing).
//
//   auto bridges = std::make_shared<BridgeManager>(router);
//   router->set_bridge_manager(bridges);                    // held weakly
//   if (auto added = bridges->add_bridge(executor, config); !added) ...;  // spawns its task
//   ...
//   bridges->stop_all();                                    // at shutdown
//   for (auto& t : bridges->tasks()) group.add(t);          // awaited in the shutdown budget
//
// The first bridge added fixes the loop-prevention settings; a later bridge
// with other settings is warned about and uses the active ones.
//
// Loops between brokers are broken where messages enter, not here: what comes
// in over a bridge (through a bridge's remote subscription, or published by
// another broker's bridge) is routed with forwarding off, so it reaches no
// bridge again, while a local client's message reaches the bridges however
// often it repeats an earlier one.
//
// Thread safety: every member may be called from any thread. The registry
// is under a mutex held only to copy or insert; nothing is forwarded under it.
// takes() reads an immutable list of the outbound patterns through one
// atomic pointer: a message no bridge maps costs that test and nothing else.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "broker/bridge/bridge_error.hpp"
#include "broker/bridge/bridge_status.hpp"
#include "broker/config/bridge_config.hpp"
#include "broker/router/bridge_hook.hpp"
#include "broker/stats/broker_stats.hpp"
#include "runtime/task.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::router {
class MessageRouter;
}

namespace quenlo::broker::bridge {

class BridgeConnection;
class LoopPrevention;

class BridgeManager final : public router::BridgeHook {
public:
    // `stats` (may be null) counts the bridges added and those connected.
    explicit BridgeManager(std::shared_ptr<router::MessageRouter> router,
                           std::shared_ptr<stats::BrokerStats> stats = nullptr,
                           const time::Clock& clock = time::system_clock());
    ~BridgeManager() override;

    // Validates, starts the bridge and spawns its task on `executor`.
    // "Bridge '{}' already exists" for a name already registered.
    BridgeResult<void> add_bridge(const boost::asio::any_io_executor& executor, config::BridgeConfig config);

    // Whether an outbound mapping of some bridge takes this topic. Lock-free.
    bool takes(std::string_view topic) const;
    // Never waits: a message no outbound mapping takes (takes(), "$SYS/"
    // included) stays here; every bridge is offered the others.
    void handle_outgoing(const codec::PublishPacket& publish) override;

    // Asks every bridge to stop: its loop ends and its client disconnects.
    void stop_all();
    // The bridge tasks, to await after stop_all().
    std::vector<runtime::TaskHandle> tasks() const;
    // One report per bridge, by name.
    std::vector<BridgeReport> reports() const;
    std::shared_ptr<LoopPrevention> loop_prevention() const;

private:
    std::vector<std::pair<std::string, std::shared_ptr<BridgeConnection>>> snapshot() const;
    // Under mutex_.
    void add_outbound_patterns(const std::vector<config::TopicMapping>& mappings);

    const std::shared_ptr<router::MessageRouter> router_;
    const std::shared_ptr<stats::BrokerStats> stats_;
    const time::Clock& clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<BridgeConnection>> bridges_;
    std::map<std::string, runtime::TaskHandle> tasks_;
    std::shared_ptr<LoopPrevention> loop_prevention_;
    // The outbound patterns of every bridge added; each list replaces the one
    // before and all are kept until the manager goes, so a reader never holds
    // a list that is freed under it (bridges are few and added at start).
    std::vector<std::unique_ptr<const std::vector<std::string>>> outbound_lists_;
    std::atomic<const std::vector<std::string>*> outbound_{nullptr};
};

}  // namespace quenlo::broker::bridge
