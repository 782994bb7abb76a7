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

#include <cstdint>

#include "error/mqtt_error.hpp"

namespace quenlo::client {

std::uint8_t classify_error(const MqttError& error);
bool is_recoverable_category(std::uint8_t category);
inline bool is_recoverable(const MqttError& error) { return is_recoverable_category(classify_error(error)); }

}  // namespace quenlo::client
