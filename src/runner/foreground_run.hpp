#pragma once
// One broker in the program's own process until someone asks it to stop: Ctrl+C or
// SIGTERM, or in managed mode the parent writing to or closing our standard input.
//
//   auto result = run_foreground(std::move(engine_config), /*managed=*/true);
//
// The main thread blocks in the run; the engine's tasks and the stop task run on the
// workers of a runtime made for the run (one per processor, or VANTREL_WORKER_THREADS).
// A stop asked for before the broker is ready is held until it is, so that it reaches a
// broker whose tasks listen for it; if the broker ends without ever being ready, the
// request is dropped and the run ends with the broker's own failure.

#include "broker/config/broker_config.hpp"
#include "error/app_error.hpp"
#include "platform/stop_signals.hpp"
#include "runner/engine_broker.hpp"

#include <cstddef>
#include <unistd.h>

namespace quenlo::runtime {
class Runtime;
}

namespace vantrel::runner {

inline constexpr const char* kWorkerThreadsVar = "VANTREL_WORKER_THREADS";

// Success when the broker stopped in order; the engine error when it could not be built
// or its run failed; "broker shutdown unavailable" when it gives no way to stop it.
// `build` and `input_fd` (the watched input in managed mode) are for tests.
error::AppResult<void> run_foreground(quenlo::broker::config::BrokerConfig config, bool managed,
                                      const BuildBroker& build = build_engine_broker, int input_fd = STDIN_FILENO);

// The body of the run, on `runtime`, whose stop signals `interrupts` catches. The
// main thread blocks in it while the broker is built, runs and is stopped.
error::AppResult<void> run_broker_until_stopped(quenlo::runtime::Runtime& runtime, const BuildBroker& build,
                                                quenlo::broker::config::BrokerConfig config, bool managed,
                                                const platform::StopSignals& interrupts, int input_fd);

// The runtime's worker count for the variable's value (null: unset): a positive
// number as given, else 0 (one per processor).
std::size_t worker_threads_from(const char* value);

}  // namespace vantrel::runner
