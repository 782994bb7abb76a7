#include "runner/foreground_run.hpp"

#include "log/log.hpp"
#include "runner/log_target.hpp"
#include "runner/stop_request.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vantrel::runner {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> signal_stop_when_ready(bool managed, quenlo::runtime::Watch<bool>::Receiver ready,
                                             quenlo::runtime::ShutdownSignal shutdown,
                                             const platform::StopSignals& interrupts, int input_fd) {
    co_await wait_for_stop(managed, interrupts, input_fd);
    QLOG_INFO(kForegroundTarget, "Stop requested");
    while (!ready.get()) {
        // Closed unset: the broker is gone without having been ready, and its run
        // ends by its own failure. (The result is bound first: g++ 12 lays out the
        // frame wrongly for a co_await inside a negated condition.)
        const bool open = co_await ready.changed();
        if (!open) co_return;
    }
    shutdown.trigger();
}

}  // namespace

std::size_t worker_threads_from(const char* value) {
    if (value == nullptr) return 0;
    std::size_t n = 0;
    const char* end = value + std::strlen(value);
    const auto [ptr, ec] = std::from_chars(value, end, n);
    if (ec != std::errc{} || ptr != end) return 0;
    return n;
}

error::AppResult<void> run_broker_until_stopped(quenlo::runtime::Runtime& runtime, const BuildBroker& build,
                                                quenlo::broker::config::BrokerConfig config, bool managed,
                                                const platform::StopSignals& interrupts, int input_fd) {
    auto building = build(std::move(config), {});
    BuiltBroker built = runtime.block_on(std::move(building));
    if (!built) return std::unexpected(error::AppError(std::move(built.error())));
    std::unique_ptr<EngineBroker> broker = std::move(*built);

    auto sender = broker->shutdown_sender();
    if (!sender) return std::unexpected(error::AppError("broker shutdown unavailable"));

    const auto stop_task =
        runtime.spawn(signal_stop_when_ready(managed, broker->ready_receiver(), *sender, interrupts, input_fd));
    auto running = broker->run();
    quenlo::Result<void> outcome = runtime.block_on(std::move(running));
    // Waited for, so that nothing of it is left to touch `interrupts` after the run.
    stop_task.abort();
    runtime.block_on(stop_task.join());
    broker.reset();
    if (!outcome) return std::unexpected(error::AppError(std::move(outcome.error())));
    return {};
}

error::AppResult<void> run_foreground(quenlo::broker::config::BrokerConfig config, bool managed,
                                      const BuildBroker& build, int input_fd) {
    std::unique_ptr<quenlo::runtime::Runtime> runtime;
    try {
        runtime = std::make_unique<quenlo::runtime::Runtime>(worker_threads_from(std::getenv(kWorkerThreadsVar)));
    } catch (const std::system_error& e) {
        return std::unexpected(error::AppError(e.code()));
    }
    // Caught from here on: a Ctrl+C while the broker is being built waits for the
    // stop task instead of killing the process half-way.
    platform::StopSignals interrupts(runtime->executor());
    return run_broker_until_stopped(*runtime, build, std::move(config), managed, interrupts, input_fd);
}

}  // namespace vantrel::runner
