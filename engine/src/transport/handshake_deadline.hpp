#pragma once
// One time limit over a connection's handshake (TLS, WebSocket upgrade): when
// it passes, `on_expiry` runs (it closes the socket), so the pending handshake
// operation fails at once and the connection's task goes on to its clean-up.
//
//   HandshakeDeadline deadline(socket.get_executor(), 10s, [&] { socket.close(); });
//   co_await stream.async_handshake(...);        // fails early if the limit passed
//   if (deadline.expired()) ...                  // tell a time-out from other failures
//
// The limit is disarmed when the object is destroyed; `on_expiry` never runs
// after that, so it may refer to locals of the coroutine that owns the object.
// Use it on the executor (strand) of the coroutine that owns the socket, so the
// expiry and the handshake never run at the same time.
//
// Thread safety: none; owned by one task.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace quenlo::transport {

class HandshakeDeadline {
public:
    HandshakeDeadline(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
                      std::function<void()> on_expiry);
    ~HandshakeDeadline();
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

    // True once the limit has passed and `on_expiry` has run.
    bool expired() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quenlo::transport
