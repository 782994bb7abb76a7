#pragma once
// TelemetrySampler: the daemon's sampling state, and `sample_telemetry`, which
// turns the running broker's counters and the machine's figures into a
// TelemetrySnapshot.
//
// A sample is taken at most every 800 ms; a call within 800 ms of the last real
// sample returns that sample again, so a burst of requests costs one reading.
// Rates are counter increases over the time since the last real sample (at
// least 0.1 s); a counter that went down (a restarted broker) gives rate 0.
// Each real sample pushes one point onto four series of at most 60 points:
// processor percent, memory in use (MB), messages per second, KiB per second.
//
//   TelemetrySampler sampler(clock, std::make_shared<ProcProbe>());
//   auto snap = sample_telemetry(sampler, stats.get());   // stats: nullptr when stopped
//
// The first call always samples: the sampler starts as if its last sample had
// been taken 2 s before its creation.
//
// Thread safety: none; the daemon calls it under its state lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "broker/stats/broker_stats.hpp"
#include "telemetry/system_probe.hpp"
#include "telemetry/telemetry_snapshot.hpp"
#include "time/clock.hpp"

namespace vantrel::telemetry {

inline constexpr std::size_t kSeriesLength = 60;
inline constexpr std::chrono::milliseconds kMinSampleSpacing{800};

class TelemetrySampler {
public:
    // Takes a first reading of the probe as the base of the processor figures.
    TelemetrySampler(const quenlo::time::Clock& clock, std::shared_ptr<const SystemProbe> probe);

    TelemetrySnapshot sample(const quenlo::broker::stats::BrokerStats* stats);

private:
    void sample_broker(const quenlo::broker::stats::BrokerStats* stats, double interval_secs, TelemetrySnapshot& s);
    void sample_system(TelemetrySnapshot& s);

    const quenlo::time::Clock& clock_;
    std::shared_ptr<const SystemProbe> probe_;
    quenlo::time::MonoTime started_;
    quenlo::time::MonoTime last_sample_;
    std::uint64_t prev_msgs_in_ = 0;
    std::uint64_t prev_msgs_out_ = 0;
    std::uint64_t prev_bytes_in_ = 0;
    std::uint64_t prev_bytes_out_ = 0;
    SystemReading prev_system_;
    quenlo::time::MonoTime prev_system_at_;
    std::deque<std::uint64_t> cpu_ring_;
    std::deque<std::uint64_t> ram_ring_;
    std::deque<std::uint64_t> msg_rate_ring_;
    std::deque<std::uint64_t> net_rate_ring_;
    TelemetrySnapshot cached_;
};

inline TelemetrySnapshot sample_telemetry(TelemetrySampler& sampler,
                                          const quenlo::broker::stats::BrokerStats* stats) {
    return sampler.sample(stats);
}

// A rate or percentage as a series point: rounded half away from zero, below 0
// (or not a number) gives 0, above the largest unsigned value gives that value.
std::uint64_t saturating_round(double value);

}  // namespace vantrel::telemetry
