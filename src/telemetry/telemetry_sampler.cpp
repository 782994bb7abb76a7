/*
 * Turns broker counters and system readings into a snapshot of totals, rates, percentages and
 * histories. An accepted sample() call fills the broker part, then the system part, and then adds
 * one value to each history ring. Differences are taken against the values kept from the sample
 * before, which are replaced on the way. Nothing here locks, so calls on one sampler must not
 * overlap.
 */
#include "telemetry/telemetry_sampler.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace vantrel::telemetry {
namespace {

using namespace std::chrono_literals;

double seconds(quenlo::time::MonoTime::duration d) { return std::chrono::duration<double>(d).count(); }

// The increase of a counter since the last sample, 0 when it went down.
std::uint64_t increase(std::uint64_t now, std::uint64_t& prev) {
    // A counter that falls from 100 to 30 yields 0 now, and the next difference counts from 30; a
    // plain unsigned subtraction would wrap to a huge number.
    std::uint64_t d = now > prev ? now - prev : 0;
    prev = now;
    return d;
}

void push(std::deque<std::uint64_t>& ring, std::uint64_t v) {
    if (ring.size() >= kSeriesLength) ring.pop_front();
    ring.push_back(v);
}

std::vector<std::uint64_t> series(const std::deque<std::uint64_t>& ring) { return {ring.begin(), ring.end()}; }

}  // namespace

std::uint64_t saturating_round(double value) {
    // Written as a negation so that NaN, which fails every comparison, also ends up as 0.
    if (!(value > 0)) return 0;
    double r = std::round(value);
    // The limit is 2^64, the first double that no longer fits; casting it would be undefined.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

TelemetrySampler::TelemetrySampler(const quenlo::time::Clock& clock, std::shared_ptr<const SystemProbe> probe)
    : clock_(clock), probe_(std::move(probe)) {
    started_ = clock_.mono();
    // Set back so that the first sample() sees at least two seconds elapsed and its broker rates
    // have a usable interval.
    last_sample_ = started_ - 2s;
    // The first baseline, so that the first sample's percentages cover the time since construction
    // and not since boot.
    prev_system_ = probe_->read();
    prev_system_at_ = started_;
}

TelemetrySnapshot TelemetrySampler::sample(const quenlo::broker::stats::BrokerStats* stats) {
    const auto now = clock_.mono();
    const auto elapsed = now > last_sample_ ? now - last_sample_ : quenlo::time::MonoTime::duration::zero();
    // A call that comes too soon gets the earlier snapshot, whatever `stats` it passes, and leaves
    // baselines and rings untouched.
    if (elapsed < kMinSampleSpacing) return cached_;
    last_sample_ = now;

    TelemetrySnapshot s;
    // The floor of 0.1 s keeps the rates from being divided by zero or a tiny interval.
    sample_broker(stats, std::max(seconds(elapsed), 0.1), s);
    sample_system(s);

    // All four rings grow together, so the same index in each history means the same sample.
    push(cpu_ring_, saturating_round(s.sys_cpu_pct));
    push(ram_ring_, s.ram_used_mb);
    push(msg_rate_ring_, saturating_round(s.in_per_sec + s.out_per_sec));
    push(net_rate_ring_, saturating_round((s.bytes_in_per_sec + s.bytes_out_per_sec) / 1024.0));

    s.process_uptime_secs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_).count());
    s.cpu_history = series(cpu_ring_);
    s.ram_history = series(ram_ring_);
    s.msg_rate_history = series(msg_rate_ring_);
    s.net_rate_history = series(net_rate_ring_);
    cached_ = s;
    return s;
}

void TelemetrySampler::sample_broker(const quenlo::broker::stats::BrokerStats* stats, double interval_secs,
                                     TelemetrySnapshot& s) {
    if (stats == nullptr) {
        // Without a broker the baselines go back to zero, so the counters of the next one are
        // counted from its start.
        prev_msgs_in_ = prev_msgs_out_ = prev_bytes_in_ = prev_bytes_out_ = 0;
        return;
    }
    // Each counter is read on its own: the engine keeps counting meanwhile.
    s.clients_now = stats->clients_connected.load();
    s.clients_max = stats->clients_maximum.load();
    s.clients_total = stats->clients_total.load();
    s.msgs_in = stats->messages_received.load();
    s.msgs_out = stats->messages_sent.load();
    s.publish_in = stats->publish_received.load();
    s.publish_out = stats->publish_sent.load();
    s.bytes_in = stats->bytes_received.load();
    s.bytes_out = stats->bytes_sent.load();
    s.broker_uptime_secs = quenlo::broker::stats::broker_uptime_secs(*stats, clock_);
    s.bridges_configured = stats->bridges_configured.load();
    s.bridges_connected = stats->bridges_connected.load();
    s.in_per_sec = static_cast<double>(increase(s.msgs_in, prev_msgs_in_)) / interval_secs;
    s.out_per_sec = static_cast<double>(increase(s.msgs_out, prev_msgs_out_)) / interval_secs;
    s.bytes_in_per_sec = static_cast<double>(increase(s.bytes_in, prev_bytes_in_)) / interval_secs;
    s.bytes_out_per_sec = static_cast<double>(increase(s.bytes_out, prev_bytes_out_)) / interval_secs;
}

void TelemetrySampler::sample_system(TelemetrySnapshot& s) {
    const SystemReading r = probe_->read();
    const auto now = clock_.mono();
    const double wall = now > prev_system_at_ ? seconds(now - prev_system_at_) : 0.0;

    // Both counters must be usable, or the share stays at its default. Busy up by 50 while total
    // rises by 200 gives 25 percent.
    if (r.cpu_total_ticks > prev_system_.cpu_total_ticks && r.cpu_busy_ticks >= prev_system_.cpu_busy_ticks) {
        s.sys_cpu_pct = 100.0 * static_cast<double>(r.cpu_busy_ticks - prev_system_.cpu_busy_ticks) /
                        static_cast<double>(r.cpu_total_ticks - prev_system_.cpu_total_ticks);
    }
    // This process's share of the whole machine, like the system figure.
    if (wall > 0 && r.process_cpu_ticks > prev_system_.process_cpu_ticks && r.ticks_per_sec > 0 && r.cpu_count > 0) {
        const double busy_secs =
            static_cast<double>(r.process_cpu_ticks - prev_system_.process_cpu_ticks) / static_cast<double>(r.ticks_per_sec);
        // 200 ticks at 100 per second are 2 busy seconds; over 2 s on 4 processors that is 25
        // percent. The cap absorbs tick rounding over short intervals.
        s.proc_cpu_pct = std::min(100.0, 100.0 * busy_secs / (wall * static_cast<double>(r.cpu_count)));
    }
    s.ram_total_mb = r.mem_total_kib / 1024;
    // The check keeps the unsigned subtraction from wrapping. With 16303000 KiB in total and
    // 12000000 available, 4202 is reported.
    s.ram_used_mb = r.mem_total_kib > r.mem_available_kib ? (r.mem_total_kib - r.mem_available_kib) / 1024 : 0;
    s.proc_ram_mb = r.process_rss_kib / 1024;
    s.os_uptime_secs = r.os_uptime_secs;
    // Replaced even when no percentage could be worked out, so the next sample compares with this
    // reading.
    prev_system_ = r;
    prev_system_at_ = now;
}

}  // namespace vantrel::telemetry
