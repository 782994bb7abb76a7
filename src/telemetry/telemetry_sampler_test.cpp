// The sampler driven by a manual clock and a scripted system probe.
#include "telemetry/telemetry_sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vantrel::telemetry {
namespace {

using namespace std::chrono_literals;
using quenlo::broker::stats::BrokerStats;

// Hands out the readings it was given, one per call, repeating the last.
class ScriptedProbe final : public SystemProbe {
public:
    // Pass at least one reading. For an empty vector size() - 1 wraps to the largest size_t, so
    // the clamp in read() no longer keeps the index in range.
    explicit ScriptedProbe(std::vector<SystemReading> readings) : readings_(std::move(readings)) {}
    SystemReading read() const override {
        // With two readings, successive calls use index 0, 1, 1, 1 and so on, so a test needs to
        // script only the readings that differ.
        const auto& r = readings_[std::min(next_, readings_.size() - 1)];
        ++next_;
        return r;
    }

private:
    std::vector<SystemReading> readings_;
    // Mutable because read() is const in the probe interface, yet each call has to move on to the
    // next reading.
    mutable std::size_t next_ = 0;
};

// The sampler keeps a reference to the clock, so `clock` must stay declared before it: members are
// built in order and destroyed in reverse. The broker's start time is the same number the clock
// starts from, which makes uptime begin at 0.
struct Fixture {
    quenlo::time::ManualClock clock{1'700'000'000};
    TelemetrySampler sampler{clock, std::make_shared<NullProbe>()};
    std::shared_ptr<BrokerStats> stats = std::make_shared<BrokerStats>(1'700'000'000);
};

// The 800 ms count from the last real sample, not from the last call: the calls at 500 ms and 799
// ms return the cached snapshot without pushing the next sample further away.
TEST(TelemetrySampler, FirstCallSamplesAndCallsWithin800msRepeatTheCachedSnapshot) {
    Fixture f;
    f.stats->messages_received = 10;
    auto first = sample_telemetry(f.sampler, f.stats.get());  // no time has passed since creation
    EXPECT_EQ(first.msgs_in, 10u);
    EXPECT_EQ(first.msg_rate_history.size(), 1u);

    f.stats->messages_received = 500;
    f.clock.advance(500ms);
    // Comparing whole snapshots shows that neither the new counter value nor an extra series point
    // gets into a repeated answer.
    EXPECT_EQ(sample_telemetry(f.sampler, f.stats.get()), first);
    f.clock.advance(299ms);
    EXPECT_EQ(sample_telemetry(f.sampler, f.stats.get()), first);
    f.clock.advance(1ms);  // 800 ms after the first sample
    auto next = sample_telemetry(f.sampler, f.stats.get());
    EXPECT_EQ(next.msgs_in, 500u);
    EXPECT_EQ(next.msg_rate_history.size(), 2u);
}

TEST(TelemetrySampler, RatesAreIncreasesOverTheIntervalWithAFloorOfATenthOfASecond) {
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
        double expected_rate;
    };
    // Both intervals lie above the 0.1 s floor, so the rates are plain divisions: 1000 / 2.5 = 400
    // and 1000 / 0.8 = 1250.
    for (const Case& c : {Case{"2.5 s", 2500ms, 400.0}, Case{"0.8 s", 800ms, 1250.0}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Sets the base with all counters at 0, so that the whole 1000 added below counts as the
        // increase of the next interval.
        sample_telemetry(f.sampler, f.stats.get());
        f.clock.advance(c.interval);
        f.stats->messages_received = 1000;
        f.stats->bytes_sent = 1000;
        auto s = sample_telemetry(f.sampler, f.stats.get());
        EXPECT_DOUBLE_EQ(s.in_per_sec, c.expected_rate);
        EXPECT_DOUBLE_EQ(s.bytes_out_per_sec, c.expected_rate);
        // Sent messages were not touched, so this rate stays 0 while the two changed counters
        // move.
        EXPECT_DOUBLE_EQ(s.out_per_sec, 0.0);
    }
    // The first sample's interval is counted from 2 s before the sampler was made.
    Fixture f;
    // 1000 messages over the assumed 2 s give 500 per second, although the clock has not moved.
    f.stats->messages_received = 1000;
    EXPECT_DOUBLE_EQ(sample_telemetry(f.sampler, f.stats.get()).in_per_sec, 500.0);
}

TEST(TelemetrySampler, ARestartedBrokerStartsAtRateZeroAndNoBrokerZeroesEveryBrokerFigure) {
    Fixture f;
    f.stats->messages_received = 1'000'000;
    f.stats->clients_connected = 4;
    f.stats->bridges_configured = 2;
    f.stats->bridges_connected = 1;
    // The first sample counts 1'000'000 messages over 2 s, which is the 500'000 that opens the
    // history checked below.
    auto running = sample_telemetry(f.sampler, f.stats.get());
    EXPECT_EQ(running.bridges_configured, 2u);
    EXPECT_EQ(running.bridges_connected, 1u);

    f.clock.advance(1s);
    // Without a broker the counters read as 0. The drop from 1'000'000 gives rate 0, and the
    // sample still adds its point to the series.
    auto stopped = sample_telemetry(f.sampler, nullptr);
    EXPECT_EQ(stopped.clients_now, 0u);
    EXPECT_EQ(stopped.bridges_connected, 0u);
    EXPECT_EQ(stopped.msgs_in, 0u);
    EXPECT_EQ(stopped.broker_uptime_secs, 0u);
    EXPECT_EQ(stopped.in_per_sec, 0.0);
    // Process uptime runs from the sampler's creation and does not depend on a broker being there.
    EXPECT_EQ(stopped.process_uptime_secs, 1u);
    EXPECT_EQ(stopped.msg_rate_history, (std::vector<std::uint64_t>{500'000, 0}));

    // A new broker whose counters are below the old ones: rate 0, never negative.
    Fixture g;
    g.stats->messages_received = 1'000'000;
    sample_telemetry(g.sampler, g.stats.get());
    auto restarted = std::make_shared<BrokerStats>(1'700'000'000);
    restarted->messages_received = 7;
    g.clock.advance(1s);
    EXPECT_EQ(sample_telemetry(g.sampler, restarted.get()).in_per_sec, 0.0);
}

TEST(TelemetrySampler, BrokerUptimeComesFromTheStartTimeAndTheWallClock) {
    Fixture f;
    // Moves the wall clock 3725 s past the broker's start time. No waiting is needed, since the
    // first call always samples.
    f.clock.set_unix(1'700'003'725);
    EXPECT_EQ(sample_telemetry(f.sampler, f.stats.get()).broker_uptime_secs, 3725u);
    // A start time ahead of the wall clock must give 0; an unsigned subtraction would wrap to a
    // huge uptime instead.
    auto future = std::make_shared<BrokerStats>(1'800'000'000);
    // Gets past the 800 ms spacing, without which the call would return the cached 3725.
    f.clock.advance(1s);
    EXPECT_EQ(sample_telemetry(f.sampler, future.get()).broker_uptime_secs, 0u);
}

TEST(TelemetrySampler, SeriesRoundHalvesAwayFromZeroAndKeepTheLast60Points) {
    Fixture f;
    // Puts a 0 at the front of each rate series; this is the point that has to fall out at the end
    // of the test.
    sample_telemetry(f.sampler, f.stats.get());
    // 2.5 messages/s in and 1.5 KiB/s in total.
    f.clock.advance(2s);
    // 5 messages in 2 s are 2.5 per second, stored as 3. Received and sent bytes are added for the
    // network series: 3072 bytes in 2 s are 1.5 KiB per second, stored as 2.
    f.stats->messages_received = 5;
    f.stats->bytes_received = 2048;
    f.stats->bytes_sent = 1024;
    auto s = sample_telemetry(f.sampler, f.stats.get());
    EXPECT_EQ(s.msg_rate_history.back(), 3u);
    EXPECT_EQ(s.net_rate_history.back(), 2u);

    // 59 more samples on top of the two above make 61, one over the limit, so exactly the oldest
    // point is dropped.
    for (int i = 0; i < 59; ++i) {
        f.clock.advance(1s);
        f.stats->messages_received.fetch_add(100);
        s = sample_telemetry(f.sampler, f.stats.get());
    }
    ASSERT_EQ(s.msg_rate_history.size(), kSeriesLength);
    EXPECT_EQ(s.msg_rate_history.front(), 3u);  // the first point (0) was dropped
    EXPECT_EQ(s.msg_rate_history.back(), 100u);
    EXPECT_EQ(s.cpu_history.size(), kSeriesLength);
    EXPECT_EQ(s.ram_history.size(), kSeriesLength);
    EXPECT_EQ(s.net_rate_history.size(), kSeriesLength);
}

TEST(TelemetrySampler, SaturatingRound) {
    struct Case {
        double in;
        std::uint64_t out;
    };
    // 2.5 must give 3, where rounding halves to even would give 2. The value 1e30 is far above the
    // unsigned 64-bit maximum of about 1.8e19, and like NaN it has to be caught before the
    // conversion, which is undefined for such values.
    for (const Case& c : {Case{0.5, 1}, Case{1.49, 1}, Case{2.5, 3}, Case{-3.0, 0}, Case{std::nan(""), 0},
                          Case{1e30, UINT64_MAX}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(saturating_round(c.in), c.out);
    }
}

TEST(TelemetrySampler, SystemFiguresAreDifferencesBetweenProbeReadings) {
    quenlo::time::ManualClock clock;
    SystemReading base{.cpu_busy_ticks = 1000, .cpu_total_ticks = 4000, .process_cpu_ticks = 50,
                       .mem_total_kib = 8 * 1024 * 1024, .mem_available_kib = 6 * 1024 * 1024,
                       .process_rss_kib = 20 * 1024, .os_uptime_secs = 99, .ticks_per_sec = 100, .cpu_count = 4};
    SystemReading later = base;
    later.cpu_busy_ticks += 100;  // 100 of 400 ticks busy: 25 %
    later.cpu_total_ticks += 400;
    later.process_cpu_ticks += 200;  // 2 s of processor time in 1 s on 4 processors: 50 %
    later.os_uptime_secs = 100;
    // The constructor consumes `base` and the first sample consumes `later`, so the differences
    // cover just the 1 s that the clock advances.
    TelemetrySampler sampler(clock, std::make_shared<ScriptedProbe>(std::vector{base, later}));
    clock.advance(1s);
    auto s = sample_telemetry(sampler, nullptr);
    EXPECT_DOUBLE_EQ(s.sys_cpu_pct, 25.0);
    EXPECT_DOUBLE_EQ(s.proc_cpu_pct, 50.0);
    // Probe figures are in KiB and snapshot figures in units of 1024 KiB. Used memory is total
    // minus available: 8192 - 6144 = 2048.
    EXPECT_EQ(s.ram_total_mb, 8192u);
    EXPECT_EQ(s.ram_used_mb, 2048u);
    EXPECT_EQ(s.proc_ram_mb, 20u);
    EXPECT_EQ(s.os_uptime_secs, 100u);
    EXPECT_EQ(s.cpu_history, std::vector<std::uint64_t>{25});
    EXPECT_EQ(s.ram_history, std::vector<std::uint64_t>{2048});

    // A probe that reads nothing gives zeros, not garbage from the differences.
    clock.advance(1s);
    TelemetrySampler blind(clock, std::make_shared<NullProbe>());
    auto z = sample_telemetry(blind, nullptr);
    EXPECT_EQ(z.sys_cpu_pct, 0.0);
    EXPECT_EQ(z.proc_cpu_pct, 0.0);
    EXPECT_EQ(z.ram_used_mb, 0u);
}

}  // namespace
}  // namespace vantrel::telemetry
