/*
 * Runs a callback once if a timer passes its limit before the owning object is destroyed. The
 * object and the timer's handler share one state, and the destructor disarms it there.
 */
#include "transport/handshake_deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace quenlo::transport {

struct HandshakeDeadline::State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool armed = true;
    bool expired = false;
};

HandshakeDeadline::HandshakeDeadline(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
                                     std::function<void()> on_expiry)
    : state_(std::make_shared<State>(ex)) {
    state_->on_expiry = std::move(on_expiry);
    state_->timer.expires_after(limit);
    // The handler holds the state, not this object: it may run (cancelled)
    // after the object is gone.
    state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
        // Cancelling cannot recall a handler already queued with success, so the error code alone
        // is not enough; `armed` catches that case.
        if (ec || !state->armed) return;
        state->expired = true;
        // Moved to a local so that the callback stays alive while it runs, even if it destroys the
        // deadline and so clears on_expiry.
        auto expire = std::move(state->on_expiry);
        state->on_expiry = nullptr;
        if (expire) expire();
    });
}

HandshakeDeadline::~HandshakeDeadline() {
    state_->armed = false;
    // Drops the callback and what it captured now, rather than when the cancelled handler finally
    // lets go of the state.
    state_->on_expiry = nullptr;
    state_->timer.cancel();
}

bool HandshakeDeadline::expired() const { return state_->expired; }

}  // namespace quenlo::transport
