/*
 * Runs an interactive session from the first daemon check to the return of the terminal. The ping
 * result decides whether to attach, start a daemon or carry on without one, and the event loop
 * then works on the shared app and link.
 */
#include "tui/run_tui.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

#include "control/ctl_client.hpp"
#include "term/term_names.hpp"
#include "term/terminal.hpp"
#include "tui/app_state.hpp"
#include "tui/daemon_link.hpp"
#include "tui/event_loop.hpp"

namespace vantrel::tui {

std::expected<void, std::string> run_tui(config::StandaloneBrokerConfig settings, std::filesystem::path config_path,
                                         std::filesystem::path runtime_dir, std::filesystem::path socket_path,
                                         lang::LangPack lang, bool auto_start, bool attach) {
    auto pong = control::ctl_request(socket_path, control::request::Ping{});
    // An answer of any other type counts as no daemon.
    const bool found = pong && std::holds_alternative<control::response::Pong>(*pong);
    if (!found && attach) {
        return std::unexpected(fmt::format("Фоновый демон Vantrel не найден (проверены {} и /run/vantrel/vantrel.sock)",
                                           socket_path.string()));
    }

    // Must precede the construction of app, which moves socket_path away.
    DaemonLink link(socket_path, found);
    TuiApp app(std::move(settings), std::move(lang), std::move(config_path), std::move(runtime_dir),
               std::move(socket_path));
    app.cat.rng = cat_seed(static_cast<std::uint64_t>(::getpid()), std::chrono::system_clock::now());
    if (const char* v = std::getenv(kNoCatVar); v != nullptr && *v != '\0') app.cat.away = true;
    if (found) {
        poll_daemon_state(app, link);
        // Set after the poll so that this is the message the first frame shows.
        app.status = app.lang.status_daemon_connected;
    } else if (auto_start) {
        spawn_daemon(app, link);
    }

    auto terminal = Terminal::open();
    if (!terminal) return std::unexpected(terminal.error());
    auto result = run_event_loop(**terminal, app, link);
    // Restored before the loop's result is looked at, so a failed loop also gives the terminal
    // back. If both fail, the restore error is the one returned.
    auto restored = (*terminal)->restore();
    reap_daemon(link);
    if (!restored) return restored;
    return result;
}

}  // namespace vantrel::tui
