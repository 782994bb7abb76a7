#pragma once
// The background daemon: runs the broker for the terminal interface and for
// `vantrel ctl`, steered through the control channel on 127.0.0.1:19883.
//
//   vantrel --headless -c D/broker.json --socket D/v.ctl &
//   vantrel ctl --socket D/v.ctl status
//
// run_daemon starts the broker when the settings ask for it (auto_start), makes
// sure no daemon already answers on this token file, takes the control port,
// writes a fresh token, serves control requests on a thread of their own and
// waits until it is told to stop: SIGINT or SIGTERM, or a Shutdown request (also
// the console's shutdown and exit). It then closes the control channel (no new
// request is taken, and an import still hashing gives up), stops the broker (at
// most 3 s), waits for the requests in hand, waits for a stopped broker still
// writing its retained snapshot however long that takes, removes the token file
// and returns. A stop that cannot finish within kStopGrace (stop_deadline.hpp),
// the snapshot's write aside, ends the process.
//
// Started by hand it stays in the foreground and logs to standard error, like
// a service under a service manager; the terminal interface starts it in a new
// session with its standard streams on /dev/null (platform/detached_spawn.hpp).
//
// The port is taken before the token file is written, so a second daemon that
// cannot have the port never replaces the running daemon's token.

#include <filesystem>
#include <functional>
#include <memory>

#include "config/settings.hpp"
#include "error/app_error.hpp"
#include "runner/broker_control.hpp"
#include "runner/log_ring.hpp"

namespace quenlo::runtime {
class Runtime;
}

namespace vantrel::runner {

struct DaemonPaths {
    std::filesystem::path config_path;
    std::filesystem::path runtime_dir;
    std::filesystem::path state_dir;
    std::filesystem::path token_path;
};

// Makes the broker control that runs brokers on the daemon's runtime and
// reports to its log ring and last-error slot.
using BrokerFactory = std::function<std::unique_ptr<BrokerControl>(
    quenlo::runtime::Runtime&, std::shared_ptr<LogRing>, std::shared_ptr<LastError>)>;

// Failures (exit code 1 through the program entry):
//   the settings' translation or the broker's start error (auto_start on)
//   "Демон Vantrel уже запущен (127.0.0.1:19883)"
//   "Не удалось открыть локальный порт 127.0.0.1:19883: {error}"
//   "Не удалось записать токен управления: {error}"
//   "Не удалось создать асинхронную среду выполнения: {error}"
error::AppResult<void> run_daemon(config::StandaloneBrokerConfig settings, const DaemonPaths& paths,
                                  const BrokerFactory& make_broker);

inline constexpr const char* kNotAutoStarted = "Брокер не запущен автоматически (auto_start=false)";

}  // namespace vantrel::runner
