#pragma once
// Tests only: an engine broker whose build, readiness, run and stop follow a script
// the test holds, so that the runs' own rules can be watched without sockets.
//
//   auto script = std::make_shared<EngineScript>();
//   script->ready_at_start = false;                 // ready only once script->make_ready is triggered
//   BuildBroker build = scripted_builder(script);
//
// The broker's shutdown broadcast is `script->stop`; its run waits for readiness, then
// for the stop, then (with `hold_after_stop` or `write_after_stop`) for `script->let_go`:
// still serving, or having let go of its connections and writing its storage.

#include "runner/engine_broker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::runner::testing {

// The failure of a run whose retained snapshot could not be written.
inline constexpr std::string_view kFullDisk = "Failed to write retained snapshot: No space left on device";

struct EngineScript {
    std::optional<quenlo::MqttError> build_error;  // builds fail with it
    bool no_sender = false;                         // built brokers offer no stop
    bool ready_at_start = true;                     // else ready once `make_ready` fires
    std::optional<quenlo::MqttError> run_error;     // runs fail with it instead of becoming ready
    bool hold_after_stop = false;                   // a stopped run still serves until `let_go`
    bool write_after_stop = false;                  // a stopped run stops serving, then writes until `let_go`
    // The retained set and snapshot each built broker offers the next one.
    quenlo::broker::storage::RetainedHandOver retained;
    // A stopped run fails as a retained snapshot that cannot be written does,
    // leaving these messages unsaved.
    RetainedCarry unsaved_at_stop;

    quenlo::runtime::ShutdownSignal make_ready;
    quenlo::runtime::ShutdownSignal run_failure;  // with run_error: the run fails once this fires
    quenlo::runtime::ShutdownSignal stop;         // the broker's shutdown broadcast
    quenlo::runtime::ShutdownSignal let_go;
    quenlo::runtime::ShutdownSignal run_ended;    // fired as run() returns

    std::atomic<int> builds{0};
    std::vector<RetainedCarry> carried;  // what each build was handed
    std::vector<quenlo::broker::storage::RetainedHandOver> taken;  // the retained set each build was offered
    std::atomic<bool> stopped_before_ready{false};  // the stop value came while not ready
    std::shared_ptr<quenlo::broker::stats::BrokerStats> stats =
        std::make_shared<quenlo::broker::stats::BrokerStats>(1'700'000'000);
};

class ScriptedEngineBroker final : public EngineBroker {
public:
    explicit ScriptedEngineBroker(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}

    std::optional<quenlo::runtime::ShutdownSignal> shutdown_sender() const override {
        if (script_->no_sender) return std::nullopt;
        return script_->stop;
    }
    quenlo::runtime::Watch<bool>::Receiver ready_receiver() const override { return ready_.subscribe(); }
    std::shared_ptr<quenlo::broker::stats::BrokerStats> stats() const override { return script_->stats; }
    RetainedCarry unsaved_retained() const override { return unsaved_; }
    quenlo::runtime::ShutdownSignal stopped_serving() const override { return stopped_serving_; }
    quenlo::broker::storage::RetainedHandOver retained_handover() const override { return script_->retained; }

    boost::asio::awaitable<quenlo::Result<void>> run() override {
        auto outcome = co_await play();
        stopped_serving_.trigger();
        script_->run_ended.trigger();
        co_return outcome;
    }

private:
    boost::asio::awaitable<quenlo::Result<void>> play() {
        EngineScript& s = *script_;
        if (s.run_error) {
            co_await s.run_failure.wait();
            co_return quenlo::fail(*s.run_error);
        }
        if (!s.ready_at_start) co_await s.make_ready.wait();
        if (s.stop.is_triggered()) s.stopped_before_ready = true;
        ready_.set(true);
        co_await s.stop.wait();
        if (s.hold_after_stop) co_await s.let_go.wait();
        stopped_serving_.trigger();
        if (s.write_after_stop) co_await s.let_go.wait();
        if (s.unsaved_at_stop) {
            unsaved_ = s.unsaved_at_stop;
            co_return quenlo::fail(quenlo::MqttError::io(std::string(kFullDisk)));
        }
        co_return quenlo::Result<void>{};
    }

    std::shared_ptr<EngineScript> script_;
    RetainedCarry unsaved_;
    quenlo::runtime::ShutdownSignal stopped_serving_;
    quenlo::runtime::Watch<bool> ready_{false};
};

// A coroutine of its own rather than a capturing lambda, whose captures would live
// in the std::function and not in the coroutine's frame.
inline boost::asio::awaitable<BuiltBroker> build_scripted(std::shared_ptr<EngineScript> script, FromPrevious previous) {
    ++script->builds;
    script->carried.push_back(std::move(previous.unsaved));
    script->taken.push_back(std::move(previous.retained));
    if (script->build_error) co_return quenlo::fail(*script->build_error);
    co_return std::make_unique<ScriptedEngineBroker>(script);
}

inline BuildBroker scripted_builder(std::shared_ptr<EngineScript> script) {
    return [script](quenlo::broker::config::BrokerConfig, FromPrevious previous) {
        return build_scripted(script, std::move(previous));
    };
}

}  // namespace vantrel::runner::testing
