/*
 * Turns the interface's commands into requests to the background daemon and brings the answers
 * back into TuiApp. link.connected picks the path: with a link, commands go through link.request;
 * without one, saving writes the settings file here, and start or restart launches a new daemon
 * and waits for its Pong. poll_daemon_state copies the daemon's settings, telemetry and new log
 * lines into the app, with log_seq and settings_rev telling the daemon how far the app has got.
 */
#include "tui/daemon_link.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "config/settings_check.hpp"
#include "config/settings_file.hpp"
#include "config/text.hpp"
#include "control/ctl_client.hpp"
#include "platform/detached_spawn.hpp"
#include "platform/exe_path.hpp"

namespace vantrel::tui {
namespace {

using control::CtlResponse;
namespace req = control::request;
namespace resp = control::response;


// Each line of `text` that is not blank into the Console output, after `prefix`.
void push_lines(TuiApp& app, std::string_view prefix, std::string_view text) {
    while (!text.empty()) {
        // Without a newline, find gives npos, and min turns that into the rest of the text, so an
        // unfinished last line counts too.
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (const auto line = text.substr(0, end); !config::trim(line).empty())
            app.push_log(std::string(prefix) + std::string(line));
        // The min keeps the cut inside the view: "a\nb" first loses 2 characters, then the 1 that
        // is left, which ends the loop.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// The status line shows one line of the text (frame.hpp: fit_status); the
// Console output keeps it whole.
void report(TuiApp& app, std::string text) {
    // Logged first, because the next line moves the text away.
    push_lines(app, "", text);
    app.status = std::move(text);
}

// The failure text of an outcome (a client failure or an Err), if it is one.
std::optional<std::string> failure(const std::expected<CtlResponse, std::string>& r) {
    // Two levels can fail: the request itself gives no answer, or the daemon answers with Err.
    if (!r) return r.error();
    if (const auto* err = std::get_if<resp::Err>(&*r)) return err->text;
    return std::nullopt;
}

// Not the opposite of failure(): an answer of some other type is neither, and the callers that
// test both then change nothing.
bool is_ok(const std::expected<CtlResponse, std::string>& r) { return r && std::holds_alternative<resp::Ok>(*r); }

// What an Ok says after its word ("stopping: {note}"): what was lost, or a
// snapshot still being written; empty for the plain word.
std::string_view note_after(const std::expected<CtlResponse, std::string>& r, std::string_view word) {
    const auto* ok = r ? std::get_if<resp::Ok>(&*r) : nullptr;
    if (ok == nullptr) return {};
    std::string_view said = ok->text;
    // For the word "stopping", "stopping: x" gives "x", while "stopping" alone gives nothing. The
    // result is a view of the answer's text, so it must be used while `r` lives.
    if (!said.starts_with(word) || !said.substr(word.size()).starts_with(": ")) return {};
    return said.substr(word.size() + 2);
}

// The status of a done action, with the note its answer added.
void report_done(TuiApp& app, const std::string& status, std::string_view note) {
    // A plain success only sets the status line; a note goes to the Console output as well, where
    // it stays readable in full.
    if (note.empty()) {
        app.status = status;
    } else {
        report(app, fmt::format("{}: {}", status, note));
    }
}

// Step 1 of a start or restart on an attached daemon: the settings go first when
// they changed here. False (status set) when that failed.
bool push_if_dirty(TuiApp& app, DaemonLink& link) {
    if (!app.dirty) return true;
    auto r = link.request(link.token_path, req::SetSettings{app.settings});
    if (auto f = failure(r)) {
        app.status = *f;
        return false;
    }
    return true;
}

// Waits for a daemon we just started: its Pong, its early end, or the time-out.
std::expected<void, std::string> wait_for_daemon(TuiApp& app, DaemonLink& link, pid_t pid) {
    // At most 60 pings, with link.ping_pause after each one that brings neither a Pong nor the
    // child's end.
    for (int attempt = 0; attempt < 60; ++attempt) {
        auto r = link.request(app.socket_path, req::Ping{});
        if (r && std::holds_alternative<resp::Pong>(*r)) return {};
        int status = 0;
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        // waitpid gives 0 while the child still runs. EINTR says nothing about the child, so the
        // loop goes on.
        if (w < 0 && errno != EINTR) return std::unexpected(fmt::format("Ошибка ожидания демона: {}", std::strerror(errno)));
        if (w == pid) {
            // This waitpid has collected the child, so its pid is no longer ours to wait for.
            link.child.reset();
            // An exit code keeps its value, while a death by signal sets the top bit: exit 1 gives
            // 1, signal 9 gives 0x80000009. exit_status_text tells them apart by that bit.
            const std::uint32_t code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                                         : 0x80000000u | static_cast<std::uint32_t>(WTERMSIG(status));
            return std::unexpected(fmt::format("Демон завершился до запуска сокета (код {})", exit_status_text(code)));
        }
        std::this_thread::sleep_for(link.ping_pause);
    }
    // The child is not stopped here, and link.child still holds it, so reap_daemon can collect it
    // later.
    return std::unexpected(std::string("Таймаут ожидания запуска фонового демона"));
}

// Checks, saves, spawns, waits, then attaches. Each step that fails reports its text and ends the
// start, and the link is marked connected only after a Pong.
void start_new_daemon(TuiApp& app, DaemonLink& link) {
    // Said here, before the settings file is written: a daemon spawned on
    // settings the check refuses would only exit, and the file stays as the
    // operator wrote it until it is mended.
    if (auto error = config::first_error(config::check_settings(app.settings))) {
        report(app, *error);
        return;
    }
    // Set before the save, because the new daemon is given its settings only as the path of this
    // file.
    app.settings.auto_start = true;
    if (auto saved = config::save_config(app.config_path, app.settings); !saved) {
        report(app, saved.error());
        return;
    }
    auto exe = link.exe_path();
    if (!exe) {
        report(app, exe.error());
        return;
    }
    auto pid = platform::spawn_session_child(
        *exe, {"--headless", "--config", app.config_path.string(), "--socket", app.socket_path.string()});
    if (!pid) {
        report(app, fmt::format("Не удалось запустить демон: {}", pid.error().message()));
        return;
    }
    // Recorded before the wait, so that the pid is kept when the wait times out.
    link.child = *pid;
    if (auto waited = wait_for_daemon(app, link, *pid); !waited) {
        report(app, waited.error());
        return;
    }
    link.token_path = app.socket_path;
    link.connected = true;
    // Must come before the poll below, which takes over the daemon's settings only when nothing
    // here is dirty.
    app.dirty = false;
    // Both counters belong to an earlier daemon's log and settings; 0 starts afresh with this one.
    app.log_seq = 0;
    app.settings_rev = 0;
    poll_daemon_state(app, link);
    report(app, app.lang.status_daemon_started);
}

}  // namespace

DaemonLink::DaemonLink(std::filesystem::path token, bool is_connected)
    : token_path(std::move(token)),
      connected(is_connected),
      request(control::ctl_request),
      exe_path([]() -> std::expected<std::filesystem::path, std::string> {
          auto p = platform::current_exe();
          if (!p) return std::unexpected(fmt::format("current_exe: {}", p.error().message()));
          return *p;
      }) {}

std::string exit_status_text(std::uint32_t code) {
    // The top bit marks a death by signal, shown in hex: signal 11 reads "exit code: 0x8000000B".
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:X}", code);
    return fmt::format("exit code: {}", code);
}

std::expected<void, std::string> push_settings_to_daemon(DaemonLink& link,
                                                         const config::StandaloneBrokerConfig& settings) {
    // With no daemon attached there is nothing to send, and that counts as success.
    if (!link.connected) return {};
    auto r = link.request(link.token_path, req::SetSettings{settings});
    if (auto f = failure(r)) return std::unexpected(*f);
    return {};
}

void remote_save(TuiApp& app, DaemonLink& link) {
    if (!link.connected) {
        if (auto saved = config::save_config(app.config_path, app.settings); !saved) {
            report(app, saved.error());
            return;
        }
        app.dirty = false;
        report(app, fmt::format("{}: {}", app.lang.status_saved, app.config_path.string()));
        return;
    }
    // Save carries no settings of its own, so the edited ones go first; when that fails, Save is
    // not sent.
    if (auto pushed = push_settings_to_daemon(link, app.settings); !pushed) {
        app.status = pushed.error();
        return;
    }
    auto r = link.request(link.token_path, req::Save{});
    if (auto f = failure(r)) {
        app.status = *f;
    } else if (const auto* ok = std::get_if<resp::Ok>(&*r)) {
        // Cleared only on the daemon's Ok, so after a failure the edits still count as unsaved.
        app.dirty = false;
        app.status = ok->text;
    }
}

void remote_stop(TuiApp& app, DaemonLink& link) {
    if (!link.connected) {
        app.status = app.lang.status_stop;
        return;
    }
    auto r = link.request(link.token_path, req::Stop{});
    if (auto f = failure(r)) {
        report(app, *f);
    } else if (is_ok(r)) {
        // Changed only once the daemon has agreed; a failed stop leaves the settings alone.
        app.settings.auto_start = false;
        report_done(app, app.lang.status_stop, note_after(r, "stopping"));
    }
}

void poll_daemon_state(TuiApp& app, DaemonLink& link) {
    if (!link.connected) return;
    auto r = link.request(link.token_path, req::GetState{app.log_seq, app.settings_rev});
    // No answer at all means the link is lost. Dropping `served` makes TuiApp::listening fall back
    // to the edited settings. An Err, below, is still an answer, so the link stays up.
    if (!r) {
        link.connected = false;
        link.broker_running = false;
        app.served.reset();
        app.status = r.error();
        return;
    }
    if (const auto* err = std::get_if<resp::Err>(&*r)) {
        app.status = err->text;
        return;
    }
    auto* state = std::get_if<resp::State>(&*r);
    if (state == nullptr) return;
    link.broker_running = state->running;
    app.served = std::move(state->served);
    // Settings from the daemon must not overwrite unsaved changes or a field being edited.
    // settings_rev moves only when they are taken, so until then later polls keep naming the old
    // revision.
    if (state->settings && !app.dirty && !app.edit) {
        app.settings = std::move(*state->settings);
        app.settings_rev = state->settings_rev;
    }
    app.telemetry = std::move(state->telemetry);
    for (const auto& line : state->new_logs) push_lines(app, "[daemon] ", line);
    // The next GetState sends this count back, which marks the lines just pushed as seen.
    app.log_seq = state->total_logs;
    if (state->last_error) app.status = *state->last_error;
}

void spawn_daemon(TuiApp& app, DaemonLink& link) {
    if (!link.connected) {
        start_new_daemon(app, link);
        return;
    }
    // The edited settings must reach the daemon before Start; if they don't, Start is not sent and
    // the status already says why.
    if (!push_if_dirty(app, link)) return;
    auto r = link.request(link.token_path, req::Start{});
    if (auto f = failure(r)) {
        report(app, *f);
    } else if (is_ok(r)) {
        app.settings.auto_start = true;
        app.status = app.lang.status_started;
    }
}

void remote_restart(TuiApp& app, DaemonLink& link) {
    if (!link.connected) {
        start_new_daemon(app, link);
        return;
    }
    if (!push_if_dirty(app, link)) return;
    auto r = link.request(link.token_path, req::Restart{});
    if (auto f = failure(r)) {
        report(app, *f);
    } else if (is_ok(r)) {
        // An answer "restarted: x" shows as the started text followed by ": x".
        report_done(app, app.lang.status_started, note_after(r, "restarted"));
    }
}

// True only when no daemon was attached at the call. Once a request has been sent the result is
// false, whether it succeeded or failed.
bool remote_shutdown(TuiApp& app, DaemonLink& link) {
    if (!link.connected) return true;
    auto r = link.request(link.token_path, req::Shutdown{});
    if (auto f = failure(r)) {
        report(app, *f);
    } else if (is_ok(r)) {
        // The daemon has agreed to end, so the link is dropped here without waiting for a poll to
        // fail.
        link.connected = false;
        link.broker_running = false;
        app.served.reset();
        app.log_seq = 0;
        // "shutting down: {note}" when the retained snapshot failed or is
        // still being written.
        const std::string_view note = note_after(r, "shutting down");
        report(app, note.empty() ? app.lang.status_daemon_stopped
                                 : fmt::format("{}: {}", app.lang.status_daemon_stopped, note));
    }
    return false;
}

// Collects a daemon started from here once it has ended, so that it does not stay a zombie. It
// never blocks: while the child runs, waitpid gives 0 and link.child is kept.
void reap_daemon(DaemonLink& link) {
    if (!link.child) return;
    int status = 0;
    const pid_t w = ::waitpid(*link.child, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so the pid is dropped as well.
    if (w == *link.child || (w < 0 && errno == ECHILD)) link.child.reset();
}

}  // namespace vantrel::tui
