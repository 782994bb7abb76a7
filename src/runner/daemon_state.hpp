#pragma once
// DaemonState: everything the daemon's control requests and main thread share,
// behind one lock.
//
// Lock order: the state's lock first; under it at most one of the log ring's
// and the last-error slot's own locks at a time. The broker thread takes only
// those two, never the state's lock.
//
//   auto shared = std::make_shared<SharedDaemonState>(std::move(state));
//   { std::lock_guard lock(shared->mutex); controller_stop(shared->state); }
//
// `settings_rev` starts at 1 and grows by one with every change of `settings`
// (a client holding revision 0 therefore always receives them).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "config/settings.hpp"
#include "lang/lang_pack.hpp"
#include "runner/broker_control.hpp"
#include "runner/log_ring.hpp"
#include "runtime/shutdown_signal.hpp"
#include "telemetry/telemetry_sampler.hpp"

namespace vantrel::runner {

struct DaemonState {
    std::shared_ptr<LogRing> log_ring;
    std::shared_ptr<LastError> last_error;
    std::unique_ptr<BrokerControl> broker;
    std::unique_ptr<telemetry::TelemetrySampler> telemetry;
    config::StandaloneBrokerConfig settings;
    lang::LangPack lang;
    std::filesystem::path config_path;
    std::filesystem::path runtime_dir;
    std::filesystem::path state_dir;
    quenlo::runtime::ShutdownSignal shutdown;
    std::uint64_t settings_rev = 1;
};

struct SharedDaemonState {
    explicit SharedDaemonState(DaemonState s) : state(std::move(s)) {}
    std::mutex mutex;
    DaemonState state;
};

// Translates the settings and starts the broker; on success a daemon that did
// not start its broker by itself (auto_start off) now will, and the settings
// file says so. Failure: the translation's or the start's error text, nothing
// changed.
std::expected<void, std::string> controller_start(DaemonState& state);

// Asks the broker to stop (without waiting) and turns auto_start off, saving the
// settings file, so that the broker stays stopped at the daemon's next start.
void controller_stop(DaemonState& state);

}  // namespace vantrel::runner
