#pragma once
// The interface's handle on the background daemon and the seven things it asks
// of it. The interface never runs the broker itself: it attaches to a daemon
// and steers it over the control channel, or starts one.
//
//   DaemonLink link{app.socket_path, /*connected=*/true};
//   poll_daemon_state(app, link);       // once a second from the event loop
//   spawn_daemon(app, link);            // start the broker, or a daemon first
//
// Outcomes land in the state, not in results: "set the status" replaces
// `app.status`; "report" also appends the text to the console log. A transport
// failure of a poll detaches the link; while detached nothing is sent, and only
// spawn_daemon (or remote_restart) attaches again.
//
// A daemon started here is our child while the interface runs: reap_daemon()
// collects it once it has ended, so it never lingers as a zombie; when the
// interface ends first, init adopts it.
//
// Thread safety: main thread only; every call blocks while its request is out
// (at most the control client's time-outs, and 60 pings 50 ms apart at a start).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "control/ctl_protocol.hpp"
#include "tui/app_state.hpp"

namespace vantrel::tui {

using CtlRequestFn = std::function<std::expected<control::CtlResponse, std::string>(const std::filesystem::path&,
                                                                                  const control::CtlRequest&)>;
using ExePathFn = std::function<std::expected<std::filesystem::path, std::string>()>;

struct DaemonLink {
    std::filesystem::path token_path;
    bool connected = false;
    bool broker_running = false;

    // How requests go out and where the daemon's executable is; tests replace them.
    CtlRequestFn request;
    ExePathFn exe_path;
    std::chrono::milliseconds ping_pause{50};
    std::optional<pid_t> child;  // a daemon we started and have not reaped

    DaemonLink(std::filesystem::path token, bool is_connected);
};

std::expected<void, std::string> push_settings_to_daemon(DaemonLink& link,
                                                         const config::StandaloneBrokerConfig& settings);
void remote_save(TuiApp& app, DaemonLink& link);
void remote_stop(TuiApp& app, DaemonLink& link);
void poll_daemon_state(TuiApp& app, DaemonLink& link);
void spawn_daemon(TuiApp& app, DaemonLink& link);
void remote_restart(TuiApp& app, DaemonLink& link);
// True when the link was not connected (nothing was sent).
bool remote_shutdown(TuiApp& app, DaemonLink& link);

// Collects a started daemon that has ended; never waits.
void reap_daemon(DaemonLink& link);

// How an exit status is written in the start error: "exit code: 1",
// "exit code: 0xC0000005" when the code's highest bit is set.
std::string exit_status_text(std::uint32_t code);

}  // namespace vantrel::tui
