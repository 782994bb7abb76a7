#pragma once
// The wait for someone to ask a foreground broker to stop: Ctrl+C or SIGTERM always, and
// in managed mode also the parent process writing to or closing our standard input (a
// controlling host starts the program as a child and stops it that way, which works on
// every platform and also when the parent dies).
//
//   platform::StopSignals stops(runtime.executor());
//   co_await wait_for_stop(/*managed=*/true, stops);   // first of: signal, input, end of input
//
// In managed mode a plain thread blocks in a one-byte read of the input; it ends when the
// read returns. When the run ends for another reason the thread stays blocked and ends
// with the process.

#include "platform/stop_signals.hpp"

#include "runtime/shutdown_signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <unistd.h>

namespace vantrel::runner {

// Completes once a stop is asked for. `input_fd` is the watched input (standard input
// but in tests); it is only read with `managed` on. Cancellable.
boost::asio::awaitable<void> wait_for_stop(bool managed, const platform::StopSignals& interrupts,
                                           int input_fd = STDIN_FILENO);

// The watcher thread's body: reads at most one byte from `input_fd`, then, whatever came
// (a byte, the end of input, a read error), triggers `seen`.
void input_watcher(int input_fd, quenlo::runtime::ShutdownSignal seen);

}  // namespace vantrel::runner
