#pragma once
// Time sources. Stored times are whole seconds since the UNIX epoch; intervals
// and deadlines use a monotonic clock. Code that decides on time takes a
// `const Clock&` so tests can drive it with a ManualClock instead of sleeping.
//
// Thread safety: SystemClock is stateless; ManualClock's readings are atomic.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quenlo::time {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Whole seconds since the UNIX epoch (wall clock).
    virtual std::uint64_t unix_secs() const = 0;
    // Monotonic reading for intervals and deadlines.
    virtual MonoTime mono() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t unix_secs() const override;
    MonoTime mono() const override;
};

// The process-wide system clock.
const Clock& system_clock();

// Seconds since the UNIX epoch from the system clock.
inline std::uint64_t unix_now() { return system_clock().unix_secs(); }

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t unix_secs = 1'700'000'000) : unix_(unix_secs) {}

    std::uint64_t unix_secs() const override { return unix_.load(); }
    MonoTime mono() const override { return MonoTime(std::chrono::nanoseconds(mono_ns_.load())); }

    void advance(std::chrono::nanoseconds d) {
        mono_ns_ += d.count();
        unix_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
    void set_unix(std::uint64_t secs) { unix_ = secs; }

private:
    std::atomic<std::uint64_t> unix_;
    std::atomic<std::int64_t> mono_ns_{1'000'000'000};
};

}  // namespace quenlo::time
