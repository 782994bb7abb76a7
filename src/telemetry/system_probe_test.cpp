// The /proc parsers on sample texts, and one real reading.
#include "telemetry/system_probe.hpp"

#include <gtest/gtest.h>

namespace vantrel::telemetry {
namespace {

TEST(SystemProbe, ParsesTheAggregateProcessorLine) {
    auto t = parse_proc_stat(
        "cpu  10 20 30 400 50 6 7 8 9 0\n"
        "cpu0 1 2 3 4 5 6 7 8 9 0\n");
    ASSERT_TRUE(t);
    // Busy is 81 and total 531; the 9 and the 0 at the end belong to neither.
    EXPECT_EQ(t->busy, 10u + 20 + 30 + 6 + 7 + 8);
    EXPECT_EQ(t->total, t->busy + 400 + 50);
    // A line for a single processor is no substitute for the aggregate one.
    EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
    // One bad column refuses the whole line instead of counting as 0.
    EXPECT_FALSE(parse_proc_stat("cpu  1 x 3 4\n"));
}

TEST(SystemProbe, ProcessTimeSkipsACommandNameWithBlanksAndParentheses) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime ...
    auto ticks = parse_process_stat("42 (a) b (c) S 1 42 42 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 3\n");
    ASSERT_TRUE(ticks);
    // 17 + 5, found by counting from the last parenthesis; counting blanks from the start of the
    // line would land on other fields.
    EXPECT_EQ(*ticks, 22u);
    EXPECT_FALSE(parse_process_stat("42 (x) S 1 2"));
}

TEST(SystemProbe, MemoryFiguresAndUptime) {
    auto mem = parse_meminfo("MemTotal:       16303000 kB\nMemFree:  100 kB\nMemAvailable:   12000000 kB\n");
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->total_kib, 16303000u);
    EXPECT_EQ(mem->available_kib, 12000000u);
    // A total without MemAvailable is refused.
    EXPECT_FALSE(parse_meminfo("MemTotal: 5 kB\n"));
    EXPECT_EQ(parse_vm_rss("Name:\tx\nVmRSS:\t   20480 kB\n"), 20480u);
    EXPECT_FALSE(parse_vm_rss("Name:\tx\n"));
    EXPECT_EQ(parse_uptime("5120.77 40000.12\n"), 5120u);
    EXPECT_FALSE(parse_uptime(""));
}

TEST(SystemProbe, ReadsThisMachine) {
    // Needs a mounted /proc: a figure that could not be read would be 0 and fail here.
    auto r = ProcProbe().read();
    EXPECT_GT(r.cpu_total_ticks, 0u);
    EXPECT_GT(r.mem_total_kib, r.mem_available_kib);
    EXPECT_GT(r.process_rss_kib, 0u);
    EXPECT_GT(r.os_uptime_secs, 0u);
}

}  // namespace
}  // namespace vantrel::telemetry
