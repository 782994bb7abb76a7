#pragma once
// Tests only: a broker that does what it is told, and a daemon state around it
// with its settings file and runtime directory in a fresh directory.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/temp_dir_for_tests.hpp"
#include "runner/daemon_state.hpp"
#include "telemetry/system_probe.hpp"

namespace vantrel::runner::testing {

// What the fake has been asked to do, kept apart from the fake so that a test
// can read it after the state took the fake over.
struct BrokerScript {
    bool running = false;
    std::optional<std::string> start_error;  // the next starts fail with it
    std::set<std::uint16_t> ports_taken;     // starts listening on one of these fail as a bind does
    std::vector<std::uint16_t> started_on;   // the first listener's port of each start
    int starts = 0;
    int stop_requests = 0;
    int stops_waited = 0;
    // A running broker stopped now cannot write its retained snapshot: its
    // messages are held (`unsaved`) until a start hands them over (`handed`).
    std::optional<UnsavedRetained> unsaved_at_stop;
    std::optional<UnsavedRetained> unsaved;
    std::vector<UnsavedRetained> handed;
    // A broker stopped now is still writing this many retained messages to its
    // snapshot when the stop's wait is over, until the test clears it.
    std::optional<std::size_t> writing_at_stop;
    std::optional<std::size_t> writing;
    int releases = 0;  // release_stopped() calls
    std::shared_ptr<quenlo::broker::stats::BrokerStats> stats =
        std::make_shared<quenlo::broker::stats::BrokerStats>(1'700'000'000);
};

class FakeBroker final : public BrokerControl {
public:
    explicit FakeBroker(std::shared_ptr<BrokerScript> script) : script_(std::move(script)) {}

    std::expected<void, std::string> start(quenlo::broker::config::BrokerConfig config) override {
        if (script_->running) return {};
        if (script_->start_error) return std::unexpected(*script_->start_error);
        for (const auto& address : config.bind_addresses) {
            if (script_->ports_taken.contains(address.port))
                return std::unexpected("Ошибка запуска брокера: port " + std::to_string(address.port) + " taken");
        }
        if (!config.bind_addresses.empty()) script_->started_on.push_back(config.bind_addresses.front().port);
        ++script_->starts;
        script_->running = true;
        if (auto held = std::exchange(script_->unsaved, std::nullopt)) script_->handed.push_back(*held);
        return {};
    }
    bool running() override { return script_->running; }
    void request_stop() override {
        ++script_->stop_requests;
        ended();
    }
    void stop_and_wait() override {
        ++script_->stops_waited;
        ended();
    }
    std::shared_ptr<const quenlo::broker::stats::BrokerStats> stats() const override {
        return script_->running ? script_->stats : nullptr;
    }
    std::optional<UnsavedRetained> unsaved_retained() override { return script_->unsaved; }
    std::optional<std::size_t> writing() override { return script_->writing; }
    bool wait_written(std::chrono::milliseconds) override { return !script_->writing; }
    void release_stopped() override { ++script_->releases; }

private:
    void ended() {
        if (script_->running && script_->unsaved_at_stop) script_->unsaved = script_->unsaved_at_stop;
        if (script_->running && script_->writing_at_stop) script_->writing = script_->writing_at_stop;
        script_->running = false;
    }

    std::shared_ptr<BrokerScript> script_;
};

struct DaemonFixture {
    config::TempDir dir;
    quenlo::time::ManualClock clock;
    std::shared_ptr<BrokerScript> broker = std::make_shared<BrokerScript>();
    DaemonState state;

    DaemonFixture() {
        state.log_ring = std::make_shared<LogRing>();
        state.last_error = std::make_shared<LastError>();
        state.broker = std::make_unique<FakeBroker>(broker);
        state.telemetry =
            std::make_unique<telemetry::TelemetrySampler>(clock, std::make_shared<telemetry::NullProbe>());
        state.lang = lang::LangPack::en();
        state.config_path = dir.path() / "broker.json";
        state.runtime_dir = dir.path() / "runtime";
        state.state_dir = dir.path() / "state";
    }
};

}  // namespace vantrel::runner::testing
