/*
 * Computes how long a bridge waits before a reconnect attempt and how that wait is written as
 * text. cycle_delay grows the delay by attempt up to a maximum, apply_jitter spreads a delay
 * around its value and delay_text prints one. Backoff and jitter are worked out in seconds as
 * doubles, then rounded back to nanoseconds.
 */
#include "broker/bridge/reconnect_delay.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

namespace quenlo::broker::bridge {
namespace {

double seconds_of(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

std::chrono::nanoseconds from_seconds(double s) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

// A decimal with up to `decimals` digits after the point, trailing zeros cut.
std::string trimmed(std::int64_t whole, std::int64_t fraction, int decimals) {
    if (fraction == 0) return std::to_string(whole);
    // Zero padding keeps the place value: 1,050,000,000 ns leaves the fraction 50,000,000, padded
    // to "050000000" and cut to give "1.05", not "1.5".
    std::string digits = fmt::format("{:0{}}", fraction, decimals);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}", whole, digits);
}

}  // namespace

std::chrono::nanoseconds cycle_delay(const config::BridgeConfig& config, std::uint32_t attempt) {
    if (attempt <= 1) return config.first_retry_delay.to_chrono();
    const auto max_delay = config.max_reconnect_delay.to_chrono();
    // Attempt 2 waits the initial delay itself; with 1 s and a multiplier of 2, attempt 5 gives 8
    // s unless the maximum is lower.
    const double exponent = std::min<std::uint32_t>(attempt - 2, 30);
    const double s = seconds_of(config.initial_reconnect_delay.to_chrono()) * std::pow(config.backoff_multiplier, exponent);
    // Tested while still a double, since llround has no defined result for NaN or for values
    // beyond its range.
    if (!std::isfinite(s) || s < 0 || s >= seconds_of(max_delay)) return max_delay;
    return std::min(from_seconds(s), max_delay);
}

std::chrono::nanoseconds apply_jitter(std::chrono::nanoseconds delay, bool enabled, double unit) {
    if (!enabled) return delay;
    const double s = seconds_of(delay);
    // A unit from 0 up to 1 gives 0.75 to 1.25 times the delay, so 10 s becomes 7.5 to 12.5 s;
    // results under 0.1 s are then raised to that.
    const double jittered = s + 0.25 * s * (2 * unit - 1);
    return from_seconds(std::max(jittered, 0.1));
}

std::chrono::nanoseconds apply_jitter(std::chrono::nanoseconds delay, bool enabled) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The top 53 bits match a double's precision, so unit can be 0 but never reaches 1.
    const double unit = static_cast<double>(generator() >> 11) * 0x1.0p-53;
    return apply_jitter(delay, enabled, unit);
}

std::string delay_text(std::chrono::nanoseconds delay) {
    const std::int64_t ns = delay.count();
    if (ns >= 1'000'000'000) return trimmed(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
    return trimmed(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
}

}  // namespace quenlo::broker::bridge
