/*
 * Reads the standard library's wall and steady clocks behind the Clock interface and hands out one
 * shared reader.
 */
#include "time/clock.hpp"

namespace quenlo::time {

std::uint64_t SystemClock::unix_secs() const {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A wall clock set before 1970 gives a negative count, which the unsigned cast would turn into
    // a huge time; it reads as 0 instead.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

MonoTime SystemClock::mono() const { return std::chrono::steady_clock::now(); }

const Clock& system_clock() {
    // Built on the first call; C++ makes that initialization thread-safe, and the returned
    // reference lasts until static destruction.
    static const SystemClock clock;
    return clock;
}

}  // namespace quenlo::time
