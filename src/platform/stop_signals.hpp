#pragma once
// The terminal's stop requests: Ctrl+C (SIGINT) and SIGTERM, the POSIX stand-ins for a
// console's control events. Catching starts when the object is made, so a request that
// comes while the broker is still being built is kept until someone waits for it, instead
// of killing the process with the default action.
//
//   StopSignals stops(runtime.executor());
//   co_await stops.wait();          // once SIGINT or SIGTERM has arrived
//
// When neither signal can be caught, wait() never completes and stopping is left to other
// means (standard input in managed mode, or ending the process).
//
// Thread safety: wait() may be awaited from any task, by any number of waiters; the
// object must outlive the runtime's use of it and is destroyed on one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vantrel::platform {

class StopSignals {
public:
    explicit StopSignals(const boost::asio::any_io_executor& executor);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // False when neither signal could be caught.
    bool watching() const noexcept;
    // Completes once a stop signal has arrived (at once if one already has). Cancellable.
    boost::asio::awaitable<void> wait() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::platform
