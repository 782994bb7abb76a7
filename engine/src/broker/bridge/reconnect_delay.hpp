#pragma once
// The waits of a bridge between connection attempts.
//
//   cycle_delay(config, 1) == first_retry_delay
//   cycle_delay(config, n) == initial_reconnect_delay * multiplier^min(n - 2, 30), at most max_reconnect_delay
//   with the defaults: 1s, 5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, ...
//   apply_jitter(10s, true, u) is uniform in [7.5s, 12.5s) for u in [0, 1), never below 100ms
//   delay_text(1500ms) == "1.5s", delay_text(250ms) == "250ms"
//
// A product that is not finite or is negative (a strange multiplier) becomes
// the maximum delay.

#include <chrono>
#include <cstdint>
#include <string>

#include "broker/config/bridge_config.hpp"

namespace quenlo::broker::bridge {

std::chrono::nanoseconds cycle_delay(const config::BridgeConfig& config, std::uint32_t attempt);

// `unit` is a draw uniform in [0, 1); the overload without it draws one.
std::chrono::nanoseconds apply_jitter(std::chrono::nanoseconds delay, bool enabled, double unit);
std::chrono::nanoseconds apply_jitter(std::chrono::nanoseconds delay, bool enabled);

// Seconds with up to nine decimals and "s", or below one second milliseconds
// (with up to six decimals) and "ms".
std::string delay_text(std::chrono::nanoseconds delay);

}  // namespace quenlo::broker::bridge
