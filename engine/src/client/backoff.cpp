/*
 * Scales the wait in floating-point seconds and caps it.
 */
#include "client/backoff.hpp"

#include <algorithm>

namespace quenlo::client {

std::chrono::nanoseconds next_backoff_delay(std::chrono::nanoseconds current, std::uint32_t multiplier_tenths,
                                            std::chrono::nanoseconds max_delay) {
    const double seconds = std::chrono::duration<double>(current).count() * (static_cast<double>(multiplier_tenths) / 10.0);
    const double max_seconds = std::chrono::duration<double>(max_delay).count();
    // Compared before the cast, so a product over the maximum, however large, is never converted
    // to integer nanoseconds.
    if (seconds > max_seconds) return max_delay;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace quenlo::client
