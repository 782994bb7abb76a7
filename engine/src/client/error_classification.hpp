#pragma once
// How the client judges a failed connect: a recovery category 0 to 8.
//
//   0 transient network (refused, unreachable, timed out)   recoverable
//   1 CONNACK server unavailable or busy (0x88, 0x89)        recoverable
//   2 CONNACK quota exceeded (0x97)                          recoverable
//   3 packet identifiers exhausted                           recoverable
//   4 flow control exceeded (nothing in the client makes it) recoverable
//   5 CONNACK session taken over (0x8E)                      not recoverable
//   6 server shutting down (CONNACK 0x8B)                    not recoverable
//   7 CONNACK 0xBA to 0xBE                                   recoverable
//   8 everything else (resets, connection limits, I/O,
//     other CONNACK refusals)                                not recoverable

#include <chrono>
#include <cstdint>
#include <vector>

#include "error/mqtt_error.hpp"

namespace quenlo::client {

// The client's settings for retrying an operation after an error of a
// recoverable category: which categories count, the back-off between tries
// and how many tries. The client keeps them; no operation retries by them
// yet.
struct ErrorRecoveryConfig {
    std::vector<std::uint8_t> recoverable_categories{0, 1, 2, 3, 4, 7};
    std::chrono::milliseconds initial_delay{100};
    std::chrono::milliseconds max_delay{30000};
    double backoff_multiplier = 2.0;
    std::uint32_t max_retries = 3;
    bool enabled = true;

    friend bool operator==(const ErrorRecoveryConfig&, const ErrorRecoveryConfig&) = default;
};

std::uint8_t classify_error(const MqttError& error);
bool is_recoverable_category(std::uint8_t category);
inline bool is_recoverable(const MqttError& error) { return is_recoverable_category(classify_error(error)); }

}  // namespace quenlo::client
