#include "runner/daemon.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/socket.h>

#include <optional>
#include <system_error>
#include <thread>

#include "config/translate.hpp"
#include "config/users.hpp"
#include "control/ctl_client.hpp"
#include "control/loopback.hpp"
#include "control/token_file.hpp"
#include "lang/lang_select.hpp"
#include "log/log.hpp"
#include "platform/stop_signals.hpp"
#include "runner/daemon_requests.hpp"
#include "runner/daemon_state.hpp"
#include "runner/log_target.hpp"
#include "runner/stop_deadline.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/system_probe.hpp"

namespace vantrel::runner {
namespace {

namespace asio = boost::asio;

boost::asio::awaitable<void> wait_for_shutdown(const platform::StopSignals& stops,
                                               quenlo::runtime::ShutdownSignal shutdown) {
    using namespace asio::experimental::awaitable_operators;
    // Both are latches: the loser of the race loses nothing.
    co_await (stops.wait() || shutdown.wait());
}

std::string runtime_failure(const std::exception& e) {
    return std::string("Не удалось создать асинхронную среду выполнения: ") + e.what();
}

// The control thread, and closing its channel at the end: the listener is shut
// down, which ends the loop; an import still hashing gives up, and the
// requests in hand finish (a request that gets the state after the stop began
// is not carried out). close() does not wait; the destructor joins.
class ControlThread {
public:
    ControlThread(std::string token, control::Socket listener, std::shared_ptr<SharedDaemonState> shared)
        : listener_fd_(listener.fd()),
          thread_(control::serve_control, std::move(token), std::move(listener), daemon_requests(std::move(shared)),
                  control::RequestLimits{}, control::AcceptConnection(control::accept_connection)) {}
    void close() { ::shutdown(listener_fd_, SHUT_RDWR); }
    ~ControlThread() {
        close();
        thread_.join();
    }
    ControlThread(const ControlThread&) = delete;
    ControlThread& operator=(const ControlThread&) = delete;

private:
    int listener_fd_;
    std::thread thread_;
};

}  // namespace

error::AppResult<void> run_daemon(config::StandaloneBrokerConfig settings, const DaemonPaths& paths,
                                  const BrokerFactory& make_broker) {
    // Stop signals are caught from the first moment, so that Ctrl+C during the
    // start-up is kept for the wait instead of killing the process mid-way.
    std::unique_ptr<quenlo::runtime::Runtime> wait_runtime;
    std::unique_ptr<quenlo::runtime::Runtime> runtime;
    try {
        wait_runtime = std::make_unique<quenlo::runtime::Runtime>(1, 1);
        runtime = std::make_unique<quenlo::runtime::Runtime>();
    } catch (const std::exception& e) {
        return std::unexpected(error::AppError(runtime_failure(e)));
    }
    platform::StopSignals stops(wait_runtime->executor());

    DaemonState state;
    state.log_ring = std::make_shared<LogRing>();
    state.last_error = std::make_shared<LastError>();
    state.broker = make_broker(*runtime, state.log_ring, state.last_error);
    state.config_path = paths.config_path;
    state.runtime_dir = paths.runtime_dir;
    state.state_dir = paths.state_dir;

    if (!settings.auto_start) {
        state.log_ring->push(kNotAutoStarted);
    } else {
        auto config = config::prepare_broker_config(settings, paths.runtime_dir, paths.state_dir);
        if (!config) return std::unexpected(error::AppError(std::move(config.error())));
        if (auto started = state.broker->start(std::move(*config)); !started)
            return std::unexpected(error::AppError(std::move(started.error())));
        state.broker_settings = settings;
    }
    // From here on every failure stops the broker in order before returning.
    struct StopOnExit {
        DaemonState& s;
        ~StopOnExit() {
            if (s.broker) s.broker->stop_and_wait();
        }
    } stop_on_exit{state};

    auto pack = lang::load_lang_pack(settings.language);
    state.lang = pack ? std::move(*pack) : lang::LangPack::en();
    state.telemetry = std::make_unique<telemetry::TelemetrySampler>(quenlo::time::system_clock(),
                                                                     std::make_shared<telemetry::ProcProbe>());
    state.settings = std::move(settings);

    const std::uint16_t port = control::control_port();
    const std::string address = control::control_address(port);
    if (auto answer = control::ctl_request(paths.token_path, control::request::Ping{});
        answer && std::holds_alternative<control::response::Pong>(*answer)) {
        return std::unexpected(error::AppError("Демон Vantrel уже запущен (" + address + ")"));
    }

    auto listener = control::listen_loopback(port);
    if (!listener)
        return std::unexpected(
            error::AppError("Не удалось открыть локальный порт " + address + ": " + listener.error().message()));

    const std::string token = config::generate_key();
    if (auto written = control::write_token_file(paths.token_path, token); !written)
        return std::unexpected(error::AppError(std::move(written.error())));

    auto shutdown = state.shutdown;
    auto shared = std::make_shared<SharedDaemonState>(std::move(state));
    // Declared before the control thread: the stop it bounds includes that thread's end.
    std::optional<StopDeadline> deadline;
    {
        ControlThread control(token, std::move(*listener), shared);
        QLOG_INFO(kDaemonTarget, "Daemon ready for control requests",
                  {{"address", address}, {"token_file", paths.token_path.string()}});

        wait_runtime->block_on(wait_for_shutdown(stops, shutdown));
        QLOG_INFO(kDaemonTarget, "Daemon shutting down");
        deadline.emplace(kStopGrace, paths.token_path);
        // First, so that no request starts anything now and an import stops
        // hashing on every core while the broker stops.
        control.close();

        std::lock_guard lock(shared->mutex);
        shared->state.broker->stop_and_wait();
        shared->state.broker->release_stopped();
    }
    // The control thread has ended; the state is this thread's alone.
    BrokerControl& broker = *shared->state.broker;
    if (const auto writing = broker.writing()) {
        // The deadline is for what could hang. A snapshot being written ends
        // by itself, and the process ending under it would lose what it holds.
        deadline.reset();
        QLOG_INFO(kDaemonTarget, "Waiting for the stopped broker to write its retained snapshot",
                  {{"messages", std::to_string(*writing)}});
        broker.wait_written(std::chrono::milliseconds::max());
    }
    if (auto unsaved = broker.unsaved_retained()) {
        const std::string on_disk = unsaved->on_disk ? std::to_string(*unsaved->on_disk) : "none";
        QLOG_ERROR(kDaemonTarget,
                   "The daemon ends with retained messages its broker could not write: the disk keeps the last "
                   "snapshot written, which the next start reads, and the changes since are lost",
                   {{"messages", std::to_string(unsaved->count)}, {"on_disk", on_disk}, {"error", unsaved->error}});
    }
    control::remove_token_file(paths.token_path);
    return {};
}

}  // namespace vantrel::runner
