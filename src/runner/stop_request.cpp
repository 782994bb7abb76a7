#include "runner/stop_request.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <system_error>
#include <thread>

namespace vantrel::runner {

namespace asio = boost::asio;

void input_watcher(int input_fd, quenlo::runtime::ShutdownSignal seen) {
    char byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(input_fd, &byte, 1);
    } while (got < 0 && errno == EINTR);  // a signal meant for the broker is no stop request here
    seen.trigger();
}

asio::awaitable<void> wait_for_stop(bool managed, const platform::StopSignals& interrupts, int input_fd) {
    if (!managed) {
        co_await interrupts.wait();
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    // Both sides are latches, so whichever loses the race loses nothing.
    quenlo::runtime::ShutdownSignal input_seen;
    bool watching_input = true;
    try {
        std::thread(input_watcher, input_fd, input_seen).detach();
    } catch (const std::system_error&) {
        // Without the watcher the run can still be stopped by a signal.
        watching_input = false;
    }
    if (!watching_input) {
        co_await interrupts.wait();
        co_return;
    }
    co_await (input_seen.wait() || interrupts.wait());
}

}  // namespace vantrel::runner
