#pragma once
// The broker's traffic counters and the wall-clock time it was built.
//
// One `BrokerStats` is created per broker and shared (std::shared_ptr) with
// every client handler, which bumps the counters through the `on_*` helpers,
// with the $SYS publisher and with the application's telemetry, which read them.
//
//   auto stats = BrokerStats::create(time::system_clock());
//   stats->on_client_connected();        // after a CONNECT was accepted
//   stats->on_publish_received(42);      // an inbound PUBLISH of 42 payload bytes
//   stats->on_client_disconnected();     // when that client's handler ends
//   broker_uptime_secs(*stats, clock);   // whole seconds since creation
//
// `messages_*` and `publish_*` are bumped by the same events; they are kept as
// separate counters because both are published.
//
// Thread safety: every counter is a lock-free atomic (sequentially consistent)
// or a SpreadCount (the received ones); any thread may bump or read them at
// any time. `start_time` never changes.

#include "runtime/spread_count.hpp"
#include "time/clock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace quenlo::broker::stats {

struct BrokerStats {
    explicit BrokerStats(std::uint64_t start_unix_secs) : start_time(start_unix_secs) {}
    BrokerStats(const BrokerStats&) = delete;
    BrokerStats& operator=(const BrokerStats&) = delete;

    // Start time taken from `clock` now, every counter zero.
    static std::shared_ptr<BrokerStats> create(const time::Clock& clock = time::system_clock());

    // Wall-clock seconds since the UNIX epoch at creation.
    const std::uint64_t start_time;

    std::atomic<std::uint64_t> clients_connected{0};
    std::atomic<std::uint64_t> clients_total{0};
    std::atomic<std::uint64_t> clients_maximum{0};
    std::atomic<std::uint64_t> messages_sent{0};
    std::atomic<std::uint64_t> publish_sent{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    // Bumped for every PUBLISH on every worker thread (the sent ones once per
    // write): spread over slots, read as their sum.
    runtime::SpreadCount messages_received;
    runtime::SpreadCount publish_received;
    runtime::SpreadCount bytes_received;
    // Bridges to other brokers: those running, and those with a connection now.
    std::atomic<std::uint64_t> bridges_configured{0};
    std::atomic<std::uint64_t> bridges_connected{0};
    // What connections held back for a slow subscriber or bridge keep read
    // ahead of their handling, in bytes: now, and the most at once.
    std::atomic<std::uint64_t> read_ahead_bytes{0};
    std::atomic<std::uint64_t> read_ahead_peak{0};

    // A client's CONNECT was accepted: connected +1, total +1, maximum raised
    // to the new connected count if it is lower.
    void on_client_connected();
    // The handler of a client counted by on_client_connected ended. Never
    // lowers `clients_connected` below zero.
    void on_client_disconnected();
    // A PUBLISH with this payload length was written to a connection.
    void on_publish_sent(std::uint64_t payload_len);
    // An inbound PUBLISH passed topic-alias resolution and the subscription
    // identifier check (counted before authorisation and rate checks).
    void on_publish_received(std::uint64_t payload_len);
};

// Whole seconds between `start_time` and the clock's wall time now; 0 when the
// clock reads earlier than the start (the system clock was set back).
std::uint64_t broker_uptime_secs(const BrokerStats& stats,
                                 const time::Clock& clock = time::system_clock());

}  // namespace quenlo::broker::stats
