#pragma once
// What the daemon needs of the broker that runs in it: start one from an engine
// configuration, ask whether it still runs, stop it with or without waiting, and
// read its statistics for telemetry. The broker thread and its handle implement
// it; tests give a scripted one.
//
//   auto config = prepare_broker_config(settings, runtime_dir);
//   if (auto started = broker.start(std::move(*config)); !started) { /* started.error() */ }
//   broker.running();           // false once the broker's run has ended
//
// Every call is made with exclusive access to the daemon's state (under its
// lock, or before the control thread exists).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runner/log_ring.hpp"

#include "broker/config/broker_config.hpp"
#include "broker/stats/broker_stats.hpp"

namespace quenlo::runtime {
class Runtime;
}

namespace vantrel::runner {

// What a stopped broker could not write: the retained snapshot at its stop
// failed, and the daemon holds its retained messages for the next start.
struct UnsavedRetained {
    std::size_t count = 0;
    std::string error;  // why the snapshot was not written: the engine error
    // The messages of the last snapshot written, which the disk keeps and the
    // next start reads; none when no snapshot was ever written there.
    std::optional<std::size_t> on_disk;
    bool operator==(const UnsavedRetained&) const = default;
};

inline constexpr std::string_view kSnapshotNotWritten = "Снимок удерживаемых сообщений не записан: ";
inline constexpr std::string_view kTakenByNewBroker =
    "новый брокер запущен с удерживаемыми сообщениями прежнего и запишет их при следующем сохранении снимка";

// The failure text for the retained messages a stopped broker could not write:
//   "Снимок удерживаемых сообщений не записан: {error}; {outcome} (сообщений: {count})"
std::string unsaved_retained_text(const UnsavedRetained& unsaved, std::string_view outcome);

class BrokerControl {
public:
    virtual ~BrokerControl() = default;

    // Builds and starts a broker, unless one still runs (then success, nothing
    // done). Failure: "Ошибка запуска брокера: {engine error}" and the like.
    virtual std::expected<void, std::string> start(quenlo::broker::config::BrokerConfig config) = 0;
    // True while the broker's thread runs; cleans up after one that has ended.
    virtual bool running() = 0;
    // Sends the stop value without waiting; the thread ends on its own.
    virtual void request_stop() = 0;
    // Sends the stop value and waits for the broker's end: up to 3 s while it
    // lets go of its listeners and connections, and no more than 2 s from the
    // stop while it then writes its storage. A broker still running after that
    // is stopped all the same and ends by itself: it never opens anything again,
    // and the next start takes its retained set over (engine_broker.hpp).
    virtual void stop_and_wait() = 0;
    // How many retained messages a stopped broker that has let go of its
    // connections still writes to its snapshot; none when no stopped broker
    // is writing one (a broker without a snapshot is never said to write one).
    virtual std::optional<std::size_t> writing() = 0;
    // Waits until every stopped broker has ended, at most `limit`
    // (milliseconds::max(): for as long as it takes); true when all have.
    virtual bool wait_written(std::chrono::milliseconds limit) = 0;
    // A stop keeps the stopped broker's retained set for a start that follows
    // at once (a restart), which takes it over instead of reading the snapshot
    // back. This lets it go, and with it the storage directory once the
    // stopped broker has ended: a stop or shutdown calls it, and a restart
    // that left no broker running.
    virtual void release_stopped() = 0;
    // The running broker's counters, or null when none was started.
    virtual std::shared_ptr<const quenlo::broker::stats::BrokerStats> stats() const = 0;
    // The retained messages held from a broker whose snapshot could not be
    // written at its stop, once that broker has ended; the next successful
    // start hands them to the new broker, which writes them at its first
    // flush. None when nothing is held.
    virtual std::optional<UnsavedRetained> unsaved_retained() = 0;
};

// The daemon's broker control: brokers built on `runtime`, each run by a broker
// thread that reports to `log_ring` and `last_error`.
std::unique_ptr<BrokerControl> make_broker_control(quenlo::runtime::Runtime& runtime, std::shared_ptr<LogRing> log_ring,
                                                   std::shared_ptr<LastError> last_error);

}  // namespace vantrel::runner
