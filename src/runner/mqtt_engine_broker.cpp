// The engine's broker server behind the runs' face of it.
#include "runner/engine_broker.hpp"

#include "broker/server/mqtt_broker.hpp"

namespace vantrel::runner {
namespace {

using quenlo::broker::server::MqttBroker;

// Owns one MqttBroker and forwards each call to it, keeping no state of its own, so what a run
// sees is the engine's own answer at that moment.
class MqttEngineBroker final : public EngineBroker {
public:
    explicit MqttEngineBroker(std::unique_ptr<MqttBroker> broker) : broker_(std::move(broker)) {}

    std::optional<quenlo::runtime::ShutdownSignal> shutdown_sender() const override {
        return broker_->shutdown_sender();
    }
    quenlo::runtime::Watch<bool>::Receiver ready_receiver() const override { return broker_->ready_receiver(); }
    std::shared_ptr<quenlo::broker::stats::BrokerStats> stats() const override { return broker_->stats(); }
    boost::asio::awaitable<quenlo::Result<void>> run() override { return broker_->run(); }
    RetainedCarry unsaved_retained() const override { return broker_->unsaved_retained(); }
    quenlo::runtime::ShutdownSignal stopped_serving() const override { return broker_->stopped_serving(); }
    quenlo::broker::storage::RetainedHandOver retained_handover() const override {
        return broker_->retained_handover();
    }

private:
    std::unique_ptr<MqttBroker> broker_;
};

}  // namespace

// Both arguments are taken by value, so the coroutine's frame owns them until the awaitable is
// run, even if the caller's objects are gone by then.
boost::asio::awaitable<BuiltBroker> build_engine_broker(quenlo::broker::config::BrokerConfig config,
                                                        FromPrevious previous) {
    quenlo::broker::server::BrokerOptions options;
    options.retained_carried = std::move(previous.unsaved);
    options.retained_handover = std::move(previous.retained);
    auto building = MqttBroker::with_config(std::move(config), std::move(options));
    auto built = co_await std::move(building);
    // On failure the engine's error is passed on unchanged and no wrapper is made, so a wrapper
    // built here starts with the broker that with_config returned.
    if (!built) co_return quenlo::fail(std::move(built.error()));
    // The result holds the wrapper as an EngineBroker; the virtual destructor there lets its
    // deletion destroy the MqttBroker too.
    co_return std::make_unique<MqttEngineBroker>(std::move(*built));
}

}  // namespace vantrel::runner
