#pragma once
// The limits the resource monitor enforces.
//
// The broker builds them from constants except `max_connections`, which is the
// configuration's `max_clients` (`ResourceLimits::for_broker`). Its per-client
// message rate of 10000000 is above `kPerClientChecksOffAbove`, which switches
// the per-client message and bandwidth checks off: only admission is in force.
//
// Debug form (log lines): "ResourceLimits { max_connections: 10000, …,
// rate_limit_window: 1s }".

#include <chrono>
#include <cstdint>
#include <string>

namespace quenlo::broker::resource_monitor {

// A per-client message rate above this switches the per-client checks off.
inline constexpr std::uint32_t kPerClientChecksOffAbove = 999'999;

struct ResourceLimits {
    std::uint64_t max_connections = 10'000;          // registered connections at once
    std::uint64_t max_connections_per_ip = 10'000;   // registered connections per address
    std::uint64_t max_memory_bytes = 1'073'741'824;  // shown in the log only
    std::uint32_t max_message_rate_per_client = 10'000'000;  // PUBLISH per window
    std::uint64_t max_bandwidth_per_client = 1'073'741'824;  // payload bytes per window
    std::uint32_t max_connection_rate = 10'000;              // admissions per window
    std::chrono::nanoseconds rate_limit_window = std::chrono::seconds(1);

    // The broker's limits for a configuration with this `max_clients`.
    static ResourceLimits for_broker(std::uint64_t max_clients);

    bool per_client_checks_on() const { return max_message_rate_per_client <= kPerClientChecksOffAbove; }

    bool operator==(const ResourceLimits&) const = default;
};

std::string to_debug_string(const ResourceLimits& limits);

}  // namespace quenlo::broker::resource_monitor
