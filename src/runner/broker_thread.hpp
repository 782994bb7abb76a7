#pragma once
// The daemon's broker: built on the daemon's runtime by the thread that starts it,
// then run by a thread of its own until its shutdown broadcast fires. The handle
// keeps that thread, a copy of the stop sender and the statistics.
//
//   BrokerThread broker(runtime, log_ring, last_error);
//   broker.start(std::move(config));   // blocks while listeners bind and storage opens
//   broker.running();                  // true; false once the run has ended (and cleaned up)
//   broker.stop_and_wait();            // one stop value, then a bounded wait for the thread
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
// reaped). A stop waits up to 3 s for the broker to let go of its listeners and
// connections, then up to 2 s from the stop for the final write of its storage;
// a broker still running after that is kept among the stopped ones, never let
// go: its thread ends when its write does, and is joined then. Its retained set
// and snapshot go to the next start (FromPrevious), so that broker neither reads
// the files nor opens the directory the stopped one still writes; the stop
// keeps them for that start even once the write is done, until
// release_stopped() (a stop that no start follows) lets them go. Should the
// write then fail, the line says that the new broker has the messages
// (unsaved_retained_text with kTakenByNewBroker) and the slot is left alone.
//
// A broker whose retained snapshot could not be written at its stop leaves its
// retained messages with the handle when its thread is reaped or joined
// (unsaved_retained), with the set and snapshot it kept; the next start that builds
// a broker hands them over, and a start that fails keeps them for the one after.
//
// Thread safety: calls on the handle need exclusive access (the daemon's state lock);
// the broker thread shares only the log ring, the last-error slot and its ThreadEnd.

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
    std::chrono::milliseconds stop_wait{3000};   // how long a stop waits for the broker to let go
    std::chrono::milliseconds write_wait{2000};  // from the stop, how long it waits for the final write
    std::chrono::milliseconds poll_step{20};     // how often it looks
};

class BrokerThread final : public BrokerControl {
public:
    BrokerThread(quenlo::runtime::Runtime& runtime, std::shared_ptr<LogRing> log_ring,
                 std::shared_ptr<LastError> last_error, BuildBroker build = build_engine_broker,
                 BrokerThreadTiming timing = {});
    // Stops the broker as stop_and_wait does, then waits for every stopped broker
    // that is writing its storage; one that never let go of its connections is
    // let go.
    ~BrokerThread() override;
    BrokerThread(const BrokerThread&) = delete;
    BrokerThread& operator=(const BrokerThread&) = delete;

    std::expected<void, std::string> start(quenlo::broker::config::BrokerConfig config) override;
    bool running() override;
    void request_stop() override;
    void stop_and_wait() override;
    std::optional<std::size_t> writing() override;
    bool wait_written(std::chrono::milliseconds limit) override;
    void release_stopped() override;
    std::shared_ptr<const quenlo::broker::stats::BrokerStats> stats() const override;
    std::optional<UnsavedRetained> unsaved_retained() override;

    // How a broker thread ended, written by the thread before `done`.
    struct ThreadEnd {
        std::atomic<bool> done{false};
        // Set by the handle once a newer broker took this one's retained set over.
        std::atomic<bool> taken_over{false};
        RetainedCarry unsaved;
        std::string error;
        // With `unsaved`: the set and snapshot the broker kept, and what the
        // snapshot files on disk hold.
        quenlo::broker::storage::RetainedHandOver kept;
        std::optional<std::size_t> on_disk;
    };

    // One started broker's thread, what it reports, and a weak look at its
    // retained set and snapshot (the broker holds them while it lives).
    struct Run {
        std::thread thread;
        std::shared_ptr<ThreadEnd> end;
        quenlo::runtime::ShutdownSignal stopped_serving;
        std::weak_ptr<quenlo::broker::storage::RetainedStore> store;
        std::weak_ptr<quenlo::broker::storage::RetainedSnapshot> snapshot;
        bool kept_retained = false;  // the broker had a retained set and snapshot
    };

private:
    // Joins an ended run and keeps what its broker left unwritten.
    void reap(Run& run);
    // Reaps the stopped runs that have ended.
    void reap_stopped();
    // The retained set and snapshot the next broker may take over: those of
    // the newest stopped broker still alive, else of one that failed to write.
    quenlo::broker::storage::RetainedHandOver previous_retained();

    quenlo::runtime::Runtime& runtime_;
    std::shared_ptr<LogRing> log_ring_;
    std::shared_ptr<LastError> last_error_;
    BuildBroker build_;
    BrokerThreadTiming timing_;

    std::optional<Run> current_;
    // Stopped, still writing their storage; oldest first.
    std::vector<Run> stopped_;
    std::optional<quenlo::runtime::ShutdownSignal> shutdown_sender_;
    std::shared_ptr<quenlo::broker::stats::BrokerStats> stats_;
    // The last stopped broker's set, kept by the stop for a start that follows.
    quenlo::broker::storage::RetainedHandOver stopped_set_;
    // From the last broker whose snapshot failed, for the next one.
    RetainedCarry carried_;
    std::string carried_error_;
    std::optional<std::size_t> carried_on_disk_;
    quenlo::broker::storage::RetainedHandOver carried_set_;
};

// The addresses of the plain TCP listener in their usual form, joined with ", ":
// "0.0.0.0:1883, [::]:1883"; empty for none.
std::string listener_address_text(const std::vector<quenlo::broker::config::SocketAddress>& addresses);

}  // namespace vantrel::runner
