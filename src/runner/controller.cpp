#include "runner/daemon_state.hpp"

#include "config/settings_file.hpp"
#include "config/start_check.hpp"
#include "config/translate.hpp"
#include "log/log.hpp"
#include "runner/log_target.hpp"

namespace vantrel::runner {
namespace {

// Starts the broker on a configuration made from the current settings; the
// tail of controller_start and of a restart.
std::expected<void, std::string> start_current(DaemonState& state, quenlo::broker::config::BrokerConfig config) {
    const bool was_running = state.broker->running();
    if (auto started = state.broker->start(std::move(config)); !started) return started;
    if (!state.settings.auto_start) {
        state.settings.auto_start = true;
        ++state.settings_rev;
        // A file that cannot be written now is out of date until the next save;
        // the broker runs all the same.
        (void)config::save_config(state.config_path, state.settings);
    }
    // A start while a broker runs leaves that broker, and its settings, as they were.
    if (!was_running) state.broker_settings = state.settings;
    return {};
}

std::string with_reason(std::string_view reason, std::string_view error) {
    std::string line(reason);
    line += error;
    return line;
}

// The broker that ran on `previous` started again after the new settings
// failed to start with `error`; the restart's failure text.
std::string come_back(DaemonState& state, const config::StandaloneBrokerConfig& previous, const std::string& error) {
    state.log_ring->push(with_reason("Брокер не запустился на новых настройках: ", error));
    QLOG_WARN(kDaemonTarget, "Broker did not start on the new settings; starting it again on the previous ones",
              {{"error", error}});
    auto config = config::prepare_broker_config(previous, state.runtime_dir, state.state_dir);
    auto started = config ? state.broker->start(std::move(*config)) : std::unexpected(std::move(config.error()));
    if (!started) {
        state.log_ring->push(with_reason("Прежние настройки тоже не запустились: ", started.error()));
        QLOG_ERROR(kDaemonTarget, "Broker did not start on the previous settings either; it stays stopped",
                   {{"error", started.error()}});
        return error + "; " + with_reason(kPreviousFailedToo, started.error());
    }
    state.log_ring->push("Брокер снова запущен на прежних настройках");
    QLOG_INFO(kDaemonTarget, "Broker running again on the previous settings");
    return error + "; " + std::string(kBackOnPrevious);
}

// What the broker stopped just now could not write, or what the daemon held
// from an earlier stop; said once in the daemon's log.
std::optional<UnsavedRetained> unsaved_after_stop(DaemonState& state) {
    auto unsaved = state.broker->unsaved_retained();
    if (unsaved)
        QLOG_WARN(kDaemonTarget,
                  "The retained snapshot was not written at the broker's stop; the daemon holds its "
                  "retained messages for the next start",
                  {{"messages", std::to_string(unsaved->count)}, {"error", unsaved->error}});
    return unsaved;
}

// Turns auto_start off and saves the settings, so that the broker stays
// stopped at the daemon's next start.
void keep_stopped(DaemonState& state) {
    if (state.settings.auto_start) {
        state.settings.auto_start = false;
        ++state.settings_rev;
        (void)config::save_config(state.config_path, state.settings);
    }
}

}  // namespace

std::string unsaved_retained_text(const UnsavedRetained& unsaved, std::string_view outcome) {
    std::string text(kSnapshotNotWritten);
    text += unsaved.error;
    text += "; ";
    text += outcome;
    text += " (сообщений: " + std::to_string(unsaved.count) + ")";
    return text;
}

std::string still_writing_text(std::size_t count, std::string_view outcome) {
    std::string text(kStillWriting);
    text += outcome;
    text += " (сообщений: " + std::to_string(count) + ")";
    return text;
}

std::string lost_at_shutdown_text(const UnsavedRetained& unsaved) {
    if (!unsaved.on_disk) return unsaved_retained_text(unsaved, kEndsWithNoSnapshot);
    std::string text(kSnapshotNotWritten);
    text += unsaved.error;
    text += "; ";
    text += kEndsKeepingLastSnapshot;
    text += " (сообщений: " + std::to_string(*unsaved.on_disk) +
            "), с него начнёт следующий запуск; изменения после него потеряны (сообщений в памяти: " +
            std::to_string(unsaved.count) + ")";
    return text;
}

std::expected<void, std::string> controller_start(DaemonState& state) {
    auto config = config::prepare_broker_config(state.settings, state.runtime_dir, state.state_dir);
    if (!config) return std::unexpected(std::move(config.error()));
    return start_current(state, std::move(*config));
}

ControlOutcome controller_stop(DaemonState& state) {
    state.broker->stop_and_wait();
    state.broker->release_stopped();
    keep_stopped(state);
    if (auto unsaved = unsaved_after_stop(state))
        return std::unexpected(unsaved_retained_text(*unsaved, kHeldForNextStart));
    if (auto writing = state.broker->writing()) return still_writing_text(*writing, "");
    return std::string();
}

ControlOutcome controller_shutdown(DaemonState& state) {
    state.broker->stop_and_wait();
    state.broker->release_stopped();
    state.shutdown.trigger();
    // The daemon's end logs the loss, whatever asked for it.
    if (auto unsaved = state.broker->unsaved_retained()) return std::unexpected(lost_at_shutdown_text(*unsaved));
    if (auto writing = state.broker->writing()) return still_writing_text(*writing, kEndsWhenWritten);
    return std::string();
}

ControlOutcome controller_restart(DaemonState& state) {
    const bool was_running = state.broker->running();
    auto config = config::checked_broker_config(state.settings, state.runtime_dir, state.state_dir);
    if (!config) {
        std::string error = config::start_check_text(config.error());
        if (!was_running) return std::unexpected(std::move(error));
        state.log_ring->push(with_reason("Перезапуск отменён, новые настройки не прошли проверку: ", error));
        QLOG_WARN(kDaemonTarget, "Restart refused: the new settings fail the check; the broker keeps running",
                  {{"error", error}});
        return std::unexpected(error + "; " + std::string(kRestartCancelled));
    }

    // What the stopped broker ran on, when that differs from what failed.
    std::optional<config::StandaloneBrokerConfig> previous;
    if (was_running && state.broker_settings && *state.broker_settings != state.settings)
        previous = state.broker_settings;
    state.broker->stop_and_wait();
    const auto unsaved = unsaved_after_stop(state);
    auto started = start_current(state, std::move(*config));
    std::optional<std::string> failure;
    if (!started) failure = previous ? come_back(state, *previous, started.error()) : started.error();
    if (!state.broker->running()) state.broker->release_stopped();
    if (unsaved) {
        // Whichever broker started took them over; with none, the daemon still holds them.
        const auto outcome = state.broker->unsaved_retained() ? kHeldForNextStart : kTakenByNewBroker;
        const std::string text = unsaved_retained_text(*unsaved, outcome);
        failure = failure ? *failure + ". " + text : text;
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (auto writing = state.broker->writing()) return still_writing_text(*writing, kByThePreviousBroker);
    return std::string();
}

}  // namespace vantrel::runner
