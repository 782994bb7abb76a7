#pragma once
// DaemonState: everything the daemon's control requests and main thread share,
// behind one lock.
//
// Lock order: the state's lock first; under it at most one of the log ring's
// and the last-error slot's own locks at a time. The broker thread takes only
// those two, never the state's lock.
//
//   auto shared = std::make_shared<SharedDaemonState>(std::move(state));
//   { std::lock_guard lock(shared->mutex); (void)controller_stop(shared->state); }
//
// `settings_rev` starts at 1 and grows by one with every change of `settings`
// (a client holding revision 0 therefore always receives them).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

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
    // The settings the broker was last started with: what a restart whose new
    // settings fail to start comes back to.
    std::optional<config::StandaloneBrokerConfig> broker_settings;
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

// Stops the broker, waiting for it (at most the broker thread's wait), and
// turns auto_start off, saving the settings file, so that the broker stays
// stopped at the daemon's next start. The wait is what lets the reply say
// whether the broker's retained snapshot was written: when it was not, the
// daemon holds the broker's retained messages for the next start, and the
// stop fails with unsaved_retained_text(..., kHeldForNextStart).
std::expected<void, std::string> controller_stop(DaemonState& state);

// Stops the broker as controller_stop does, without touching the settings, and
// signals the daemon's end. Retained messages the stopped broker could not
// write (or held from an earlier stop) end with the process: the daemon still
// ends, and the failure says so, unsaved_retained_text(..., kLostAtShutdown).
std::expected<void, std::string> controller_shutdown(DaemonState& state);

// Stops the broker and starts it on the current settings, which are checked
// first as `--check` checks them (config/start_check.hpp): settings that fail
// the check leave the running broker as it is. Should the new broker still
// not start (a port another socket holds), a broker that ran on other settings
// is started again on those. A failure returns its text with what became of
// the broker; but for the last kind, it is also written to the log ring and
// the log:
//
//   check failed, broker running:  "{error}; перезапуск отменён, брокер работает на прежних настройках"
//   start failed, previous back:   "{error}; брокер снова запущен на прежних настройках"
//   start failed, previous too:    "{error}; прежние настройки тоже не запустились: {error}"
//   nothing to come back to (no broker ran, or it ran on these very settings):
//                                  "{error}", as controller_start
// When the stopped broker's retained snapshot could not be written, the broker
// started next takes its retained messages over; the restart then fails (after
// the text above, if any, and ". ") with unsaved_retained_text(...,
// kTakenByNewBroker), or kHeldForNextStart when no broker could be started.
std::expected<void, std::string> controller_restart(DaemonState& state);

inline constexpr std::string_view kRestartCancelled = "перезапуск отменён, брокер работает на прежних настройках";
inline constexpr std::string_view kBackOnPrevious = "брокер снова запущен на прежних настройках";
inline constexpr std::string_view kPreviousFailedToo = "прежние настройки тоже не запустились: ";
inline constexpr std::string_view kSnapshotNotWritten = "Снимок удерживаемых сообщений не записан: ";
inline constexpr std::string_view kHeldForNextStart =
    "брокер остановлен, демон хранит его удерживаемые сообщения в памяти до следующего запуска";
inline constexpr std::string_view kTakenByNewBroker =
    "новый брокер запущен с удерживаемыми сообщениями прежнего и запишет их при следующем сохранении снимка";
inline constexpr std::string_view kLostAtShutdown = "демон завершается, удерживаемые сообщения брокера потеряны";

// The failure text for the retained messages a stopped broker could not write:
//   "Снимок удерживаемых сообщений не записан: {error}; {outcome} (сообщений: {count})"
std::string unsaved_retained_text(const UnsavedRetained& unsaved, std::string_view outcome);

}  // namespace vantrel::runner
