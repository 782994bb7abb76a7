#pragma once
// The daemon's broker: built on the daemon's runtime by the thread that starts it,
// then run by a thread of its own until its shutdown broadcast fires. The handle
// keeps that thread, a copy of the stop sender and the statistics.
//
//   BrokerThread broker(runtime, log_ring, last_error);
//   broker.start(std::move(config));   // blocks while listeners bind and storage opens
//   broker.running();                  // true; false once the run has ended (and cleaned up)
//   broker.stop_and_wait();            // one stop value, then at most 3 s for the thread
//
// What the broker thread reports, in order, to the log ring for one start:
//   "Брокер запускается на [{addresses}]..."        (by start())
//   "Брокер готов и принимает подключения ({addresses})"   (once it accepts connections)
//   "Брокер остановлен"  or  "Брокер остановлен с ошибкой: {engine error}"
// The failure line also goes into the last-error slot. A start that cannot build the
// broker only returns its text ("Ошибка запуска брокера: {engine error}"): the ring and
// the slot are left as they were (the slot emptied by the start).
//
// The handle: empty, running (thread, sender, stats) or ended (thread done, not yet
// reaped). A broker that does not end within the wait after a stop is let go: its
// thread ends by itself when the broker does, and a new start may then fail to bind
// the ports the old one still holds.
//
// A broker whose retained snapshot could not be written at its stop leaves its
// retained messages with the handle when its thread is reaped or joined
// (unsaved_retained); the next start that builds a broker hands them over, and a
// start that fails keeps them for the one after. A broker let go keeps them.
//
// Thread safety: calls on the handle need exclusive access (the daemon's state lock);
// the broker thread shares only the log ring and the last-error slot, each with its
// own lock.

#include "runner/broker_control.hpp"
#include "runner/engine_broker.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::runner {

struct BrokerThreadTiming {
    std::chrono::milliseconds stop_wait{3000};  // how long stop_and_wait waits for the thread
    std::chrono::milliseconds poll_step{20};    // how often it looks
};

class BrokerThread final : public BrokerControl {
public:
    BrokerThread(quenlo::runtime::Runtime& runtime, std::shared_ptr<LogRing> log_ring,
                 std::shared_ptr<LastError> last_error, BuildBroker build = build_engine_broker,
                 BrokerThreadTiming timing = {});
    // Stops the broker as stop_and_wait does.
    ~BrokerThread() override;
    BrokerThread(const BrokerThread&) = delete;
    BrokerThread& operator=(const BrokerThread&) = delete;

    std::expected<void, std::string> start(quenlo::broker::config::BrokerConfig config) override;
    bool running() override;
    void request_stop() override;
    void stop_and_wait() override;
    std::shared_ptr<const quenlo::broker::stats::BrokerStats> stats() const override;
    std::optional<UnsavedRetained> unsaved_retained() override;

    // How a broker thread ended, written by the thread before `done`.
    struct ThreadEnd {
        std::atomic<bool> done{false};
        RetainedCarry unsaved;
        std::string error;
    };

private:
    // Joins the ended thread and keeps what its broker left unwritten.
    void reap(std::thread& thread, const ThreadEnd& end);

    quenlo::runtime::Runtime& runtime_;
    std::shared_ptr<LogRing> log_ring_;
    std::shared_ptr<LastError> last_error_;
    BuildBroker build_;
    BrokerThreadTiming timing_;

    std::optional<std::thread> thread_;
    std::shared_ptr<ThreadEnd> thread_end_;
    std::optional<quenlo::runtime::ShutdownSignal> shutdown_sender_;
    std::shared_ptr<quenlo::broker::stats::BrokerStats> stats_;
    // From the last broker whose snapshot failed, for the next one.
    RetainedCarry carried_;
    std::string carried_error_;
};

// The addresses of the plain TCP listener in their usual form, joined with ", ":
// "0.0.0.0:1883, [::]:1883"; empty for none.
std::string listener_address_text(const std::vector<quenlo::broker::config::SocketAddress>& addresses);

}  // namespace vantrel::runner
