/*
 * Builds the limits for a given client count and renders a set of limits as one log line. The
 * window is turned into text by a helper that works in whole nanoseconds, so no floating-point
 * rounding shows.
 */
#include "broker/resource_monitor/resource_limits.hpp"

#include <fmt/format.h>

namespace quenlo::broker::resource_monitor {

ResourceLimits ResourceLimits::for_broker(std::uint64_t max_clients) {
    ResourceLimits limits;
    limits.max_connections = max_clients;
    return limits;
}

namespace {

// Whole seconds print as "1s"; a fraction keeps its significant digits ("1.5s").
std::string window_text(std::chrono::nanoseconds window) {
    // A negative window is shown as "0s"; casting it to unsigned directly would give a huge
    // number.
    const auto ns = window.count() < 0 ? 0 : static_cast<std::uint64_t>(window.count());
    const std::uint64_t secs = ns / 1'000'000'000u;
    std::uint64_t frac = ns % 1'000'000'000u;
    if (frac == 0) return fmt::format("{}s", secs);
    // Padding to nine digits keeps the leading zeros: 50 ms gives "050000000", trimmed to "05" and
    // printed as "0.05s", where the bare number would print as "0.5s".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}s", secs, digits);
}

}  // namespace

std::string to_debug_string(const ResourceLimits& l) {
    return fmt::format(
        "ResourceLimits {{ max_connections: {}, max_connections_per_ip: {}, max_memory_bytes: {}, "
        "max_message_rate_per_client: {}, max_bandwidth_per_client: {}, max_connection_rate: {}, "
        "rate_limit_window: {} }}",
        l.max_connections, l.max_connections_per_ip, l.max_memory_bytes, l.max_message_rate_per_client,
        l.max_bandwidth_per_client, l.max_connection_rate, window_text(l.rate_limit_window));
}

}  // namespace quenlo::broker::resource_monitor
