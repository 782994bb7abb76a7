#pragma once
// The engine's broker as the program's runs drive it: built from a configuration,
// then run until one value on its shutdown broadcast. The foreground run and the
// daemon's broker thread see it only through this face, so that their own rules
// (a stop held until the broker is ready, the 3 s wait for a broker thread) can be
// exercised with a scripted broker; build_engine_broker gives the real one.
//
//   auto built = co_await build_engine_broker(std::move(config), {});   // listeners bound
//   auto stop = (*built)->shutdown_sender();                         // take before run()
//   auto ready = (*built)->ready_receiver();                         // false until accepting
//   auto ended = co_await (*built)->run();                           // until stop->trigger()
//   auto unsaved = (*built)->unsaved_retained();                     // what its snapshot missed

#include "broker/config/broker_config.hpp"
#include "broker/stats/broker_stats.hpp"
#include "broker/storage/retained_handover.hpp"
#include "broker/storage/retained_message.hpp"
#include "error/mqtt_error.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace vantrel::runner {

// Retained messages handed from a stopped broker to the next one.
using RetainedCarry = std::shared_ptr<const quenlo::broker::storage::RetainedMap>;

// What a broker built in a process gets from the ones stopped before it.
struct FromPrevious {
    // The retained messages a stopped broker's final snapshot could not hold.
    RetainedCarry unsaved;
    // A stopped broker's retained set and snapshot: taken over when the new
    // broker keeps its snapshot in the same directory (even while the stopped
    // one still writes there), `unsaved` then being part of it.
    quenlo::broker::storage::RetainedHandOver retained;
};

class EngineBroker {
public:
    virtual ~EngineBroker() = default;

    // The stop: one trigger() shuts the broker down in order. None once it has
    // nothing left to stop.
    virtual std::optional<quenlo::runtime::ShutdownSignal> shutdown_sender() const = 0;
    // True once the broker accepts connections. The broker may keep the watch open
    // after its run has ended, so waiters must not count on it closing.
    virtual quenlo::runtime::Watch<bool>::Receiver ready_receiver() const = 0;
    virtual std::shared_ptr<quenlo::broker::stats::BrokerStats> stats() const = 0;
    // Runs until the stop; an engine error when it cannot run. Called once.
    virtual boost::asio::awaitable<quenlo::Result<void>> run() = 0;
    // Once run() has returned: the retained messages the broker held when its
    // retained snapshot could not be written at the stop; null otherwise.
    virtual RetainedCarry unsaved_retained() const = 0;
    // Fires once the broker has let go of its listeners and connections after
    // the stop (or its run ended without serving): the rest of the run writes
    // its storage, the retained snapshot included.
    virtual quenlo::runtime::ShutdownSignal stopped_serving() const = 0;
    // Its retained set and snapshot, for a broker built after it; empty
    // without a retained snapshot.
    virtual quenlo::broker::storage::RetainedHandOver retained_handover() const = 0;
};

using BuiltBroker = quenlo::Result<std::unique_ptr<EngineBroker>>;
using BuildBroker =
    std::function<boost::asio::awaitable<BuiltBroker>(quenlo::broker::config::BrokerConfig, FromPrevious)>;

// The engine's broker: takes its storage directory, validates the configuration,
// binds the listeners and opens storage; the engine error when any of it fails
// (nothing keeps running then). `previous` hands it what brokers stopped before
// it left: their retained set and snapshot to take over, or the retained
// messages they could not write, which it starts with in place of its stored ones.
boost::asio::awaitable<BuiltBroker> build_engine_broker(quenlo::broker::config::BrokerConfig config,
                                                        FromPrevious previous);

}  // namespace vantrel::runner
