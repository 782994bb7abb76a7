#include "platform/stop_signals.hpp"

#include "runtime/shutdown_signal.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace vantrel::platform {

namespace asio = boost::asio;

struct StopSignals::Impl {
    explicit Impl(const asio::any_io_executor& ex) : signals(ex) {}

    asio::signal_set signals;
    // A latch rather than the signal set's own wait: waiters may then race it with other
    // waits without losing a delivered signal to the loser's cancellation.
    quenlo::runtime::ShutdownSignal arrived;
    bool watching = false;
};

StopSignals::StopSignals(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {
    boost::system::error_code int_error;
    boost::system::error_code term_error;
    impl_->signals.add(SIGINT, int_error);
    impl_->signals.add(SIGTERM, term_error);
    impl_->watching = !int_error || !term_error;
    if (!impl_->watching) return;
    impl_->signals.async_wait([arrived = impl_->arrived](const boost::system::error_code& ec, int) {
        if (!ec) arrived.trigger();
    });
}

StopSignals::~StopSignals() {
    // Cancels the pending wait (its handler sees operation_aborted) and gives the
    // signals back their default action.
    boost::system::error_code ignored;
    impl_->signals.clear(ignored);
    impl_->signals.cancel(ignored);
}

bool StopSignals::watching() const noexcept { return impl_->watching; }

asio::awaitable<void> StopSignals::wait() const { return impl_->arrived.wait(); }

}  // namespace vantrel::platform
