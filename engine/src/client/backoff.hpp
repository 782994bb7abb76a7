#pragma once
// The wait before the next reconnection attempt: the current wait times the
// multiplier (in tenths), at most the maximum.
//
//   next_backoff_delay(1s, 20, 60s) == 2s;   next_backoff_delay(40s, 20, 60s) == 60s

#include <chrono>
#include <cstdint>

namespace quenlo::client {

std::chrono::nanoseconds next_backoff_delay(std::chrono::nanoseconds current, std::uint32_t multiplier_tenths,
                                            std::chrono::nanoseconds max_delay);

}  // namespace quenlo::client
