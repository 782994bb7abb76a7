#pragma once
// One broker in the program's own process until someone asks it to stop: Ctrl+C or
// SIGTERM, or in managed mode the parent writing to or closing our standard input.
//
//   auto result = run_foreground(std::move(engine_config), /*managed=*/true);
//
// The main thread blocks in the run; the engine's tasks and the stop task run on the
// workers of a runtime made for the run (one per processor, or VANTREL_WORKER_THREADS).
// A stop asked for before the broker is ready is held until it is: the broker's tasks
// subscribe to the shutdown broadcast as they start, and a value sent before then would
// reach nobody.

#include "broker/config/broker_config.hpp"
#include "error/app_error.hpp"

#include <cstddef>

namespace vantrel::runner {

inline constexpr const char* kWorkerThreadsVar = "VANTREL_WORKER_THREADS";

// Success when the broker stopped in order; the engine error when it could not be built
// or its run failed; "broker shutdown unavailable" when it gives no way to stop it.
error::AppResult<void> run_foreground(quenlo::broker::config::BrokerConfig config, bool managed);


}  // namespace vantrel::runner
