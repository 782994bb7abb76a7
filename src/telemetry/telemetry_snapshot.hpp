#pragma once
// TelemetrySnapshot: the figures the daemon sends with every state report and
// that the terminal interface draws and the console's status and stats quote.
//
// Its JSON form is an object with the 27 members in declaration order, e.g.
//   {"clients_now":2,"clients_max":5,...,"in_per_sec":400.0,...,"net_rate_history":[0,3],...}
// Unsigned figures are JSON integers, rates and percentages the shortest
// number text that reads back to the same double, series arrays of integers.
// The reader accepts the object form (keys in any order, unknown keys skipped,
// every key required, no key twice) and the array of the 27 values in order.
//
// The default value (all zeros, empty series) is the snapshot shown before the
// first sample.

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace vantrel::telemetry {

struct TelemetrySnapshot {
    std::uint64_t clients_now = 0;
    std::uint64_t clients_max = 0;
    std::uint64_t clients_total = 0;
    std::uint64_t msgs_in = 0;
    std::uint64_t msgs_out = 0;
    std::uint64_t publish_in = 0;
    std::uint64_t publish_out = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t broker_uptime_secs = 0;
    std::uint64_t process_uptime_secs = 0;
    std::uint64_t os_uptime_secs = 0;
    double in_per_sec = 0;
    double out_per_sec = 0;
    double bytes_in_per_sec = 0;
    double bytes_out_per_sec = 0;
    double sys_cpu_pct = 0;
    double proc_cpu_pct = 0;
    std::uint64_t ram_used_mb = 0;
    std::uint64_t ram_total_mb = 0;
    std::uint64_t proc_ram_mb = 0;
    std::vector<std::uint64_t> cpu_history;        // percent, oldest first
    std::vector<std::uint64_t> ram_history;        // megabytes
    std::vector<std::uint64_t> msg_rate_history;   // messages per second
    std::vector<std::uint64_t> net_rate_history;   // KiB per second
    std::uint64_t bridges_configured = 0;          // bridges the broker runs
    std::uint64_t bridges_connected = 0;           // of those, connected to their remote broker now

    bool operator==(const TelemetrySnapshot&) const = default;
};

// Appends the compact JSON object. A rate that is not finite (it never is when
// the sampler made it) is written as 0.0, since JSON has no such number.
void write_json(const TelemetrySnapshot& snapshot, std::string& out);

// The reader ("struct TelemetrySnapshot", "... with 25 elements").
const quenlo::json::RecordSpec<TelemetrySnapshot>& telemetry_snapshot_spec();

}  // namespace vantrel::telemetry
