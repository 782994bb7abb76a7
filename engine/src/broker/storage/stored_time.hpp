#pragma once
// Time in stored records. Points in time are written as whole seconds since
// the UNIX epoch (fields ending in `_secs`); intervals are 32-bit seconds;
// expiry instants live only in memory, at the system clock's full
// resolution. A record has expired only when now is strictly later than its
// deadline.
//
//   to_stored_secs(epoch + 12.7 s) == 12
//   from_stored_secs(12, 60)       == epoch + 72 s
//
// A stored count of seconds too large for the clock's range gives no instant
// at all: such a record is treated as never expiring.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace quenlo::broker::storage {

using SystemTime = std::chrono::system_clock::time_point;

// The wall clock that storage reads for "now"; tests pass a fixed one.
using NowFn = std::function<SystemTime()>;
inline SystemTime system_now() { return std::chrono::system_clock::now(); }

// Whole seconds from the epoch to `t`, rounded down; 0 before the epoch.
inline std::uint64_t to_stored_secs(SystemTime t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The epoch plus `secs` plus `extra` seconds, or nothing when it lies beyond
// the clock's range.
inline std::optional<SystemTime> from_stored_secs(std::uint64_t secs, std::uint64_t extra = 0) {
    using Rep = SystemTime::duration::rep;
    constexpr std::uint64_t kPerSec = SystemTime::duration::period::den / SystemTime::duration::period::num;
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) / kPerSec;
    if (secs > kMaxSecs || extra > kMaxSecs - secs) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs + extra)));
}

// `t` plus an interval of seconds (cannot leave the clock's range for times
// the clock itself produced).
inline SystemTime add_secs(SystemTime t, std::uint32_t secs) { return t + std::chrono::seconds(secs); }

// The Message Expiry Interval to send for a deadline: the remaining whole
// seconds, rounded down and capped at 2^32-1; nothing once it has passed.
inline std::optional<std::uint32_t> remaining_interval(SystemTime deadline, SystemTime now) {
    if (deadline < now) return std::nullopt;
    auto left = std::chrono::floor<std::chrono::seconds>(deadline - now).count();
    if (left > static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<std::uint32_t>(left);
}

}  // namespace quenlo::broker::storage
