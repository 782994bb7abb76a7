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

// A stop, restart or shutdown that was carried out: the note its reply adds
// (empty for none), or its failure text.
using ControlOutcome = std::expected<std::string, std::string>;

// Stops the broker, waiting for it (at most the broker thread's wait), and
// turns auto_start off, saving the settings file, so that the broker stays
// stopped at the daemon's next start. The wait is what lets the reply say
// whether the broker's retained snapshot was written: when it was not, the
// daemon holds the broker's retained messages for the next start, and the
// stop fails with unsaved_retained_text(..., kHeldForNextStart); when it is
// still being written, the note says so, still_writing_text(count, "").
ControlOutcome controller_stop(DaemonState& state);

// Stops the broker as controller_stop does, without touching the settings, and
// signals the daemon's end, which waits for a snapshot still being written
// (the note: still_writing_text(count, kEndsWhenWritten)). Retained changes
// the stopped broker could not write (or held from an earlier stop) end with
// the process: the daemon still ends, and the failure says what the disk
// keeps, lost_at_shutdown_text.
ControlOutcome controller_shutdown(DaemonState& state);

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
// The new broker does not wait for a snapshot that takes longer than the
// stop's wait: it starts with the stopped one's retained set, and the note
// says that the snapshot is still being written, still_writing_text(count,
// kByThePreviousBroker).
ControlOutcome controller_restart(DaemonState& state);

inline constexpr std::string_view kRestartCancelled = "перезапуск отменён, брокер работает на прежних настройках";
inline constexpr std::string_view kBackOnPrevious = "брокер снова запущен на прежних настройках";
inline constexpr std::string_view kPreviousFailedToo = "прежние настройки тоже не запустились: ";
inline constexpr std::string_view kHeldForNextStart =
    "брокер остановлен, демон хранит его удерживаемые сообщения в памяти до следующего запуска";
inline constexpr std::string_view kStillWriting = "снимок удерживаемых сообщений ещё записывается";
inline constexpr std::string_view kByThePreviousBroker = " прежним брокером";
inline constexpr std::string_view kEndsWhenWritten = ", демон завершится, когда запишет его";
inline constexpr std::string_view kEndsKeepingLastSnapshot =
    "демон завершается: на диске остаётся последний записанный снимок";
inline constexpr std::string_view kEndsWithNoSnapshot =
    "демон завершается: записанного снимка на диске нет, удерживаемые сообщения потеряны";

// "снимок удерживаемых сообщений ещё записывается{outcome} (сообщений: {count})"
std::string still_writing_text(std::size_t count, std::string_view outcome);

// What a shutdown whose broker could not write its retained snapshot leaves:
//   "Снимок удерживаемых сообщений не записан: {error}; демон завершается: на диске
//    остаётся последний записанный снимок (сообщений: {on disk}), с него начнёт следующий
//    запуск; изменения после него потеряны (сообщений в памяти: {count})"
// and, with no snapshot on disk,
//   "Снимок удерживаемых сообщений не записан: {error}; демон завершается: записанного
//    снимка на диске нет, удерживаемые сообщения потеряны (сообщений: {count})"
std::string lost_at_shutdown_text(const UnsavedRetained& unsaved);

}  // namespace vantrel::runner
