#pragma once
// What the machine and this process use: processor time, memory and the
// operating system's uptime, read from /proc. The sampler turns two readings
// into percentages; a figure that cannot be read is 0, so a probe never fails.
//
//   ProcProbe probe;
//   SystemReading now = probe.read();   // e.g. mem_total_kib 16303000, os_uptime_secs 5120
//
// The parsers take the files' text so that tests can feed them fixed samples.
//
// Thread safety: ProcProbe holds no state; NullProbe neither.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::telemetry {

struct SystemReading {
    std::uint64_t cpu_busy_ticks = 0;     // all processors, since boot
    std::uint64_t cpu_total_ticks = 0;    // busy + idle + iowait
    std::uint64_t process_cpu_ticks = 0;  // user + system time of this process
    std::uint64_t mem_total_kib = 0;
    std::uint64_t mem_available_kib = 0;
    std::uint64_t process_rss_kib = 0;
    std::uint64_t os_uptime_secs = 0;
    std::uint64_t ticks_per_sec = 100;    // the kernel's clock tick
    std::uint64_t cpu_count = 1;

    bool operator==(const SystemReading&) const = default;
};

class SystemProbe {
public:
    virtual ~SystemProbe() = default;
    virtual SystemReading read() const = 0;
};

// Reads /proc/stat, /proc/self/stat, /proc/meminfo, /proc/self/status and /proc/uptime.
class ProcProbe final : public SystemProbe {
public:
    SystemReading read() const override;
};

// Every figure 0 (tests, and platforms without /proc).
class NullProbe final : public SystemProbe {
public:
    SystemReading read() const override { return {}; }
};

struct CpuTicks {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
struct MemInfo {
    std::uint64_t total_kib = 0;
    std::uint64_t available_kib = 0;
};

// The aggregate "cpu " line of /proc/stat.
std::optional<CpuTicks> parse_proc_stat(std::string_view text);
// utime + stime of /proc/<pid>/stat (the command name may hold blanks and parentheses).
std::optional<std::uint64_t> parse_process_stat(std::string_view text);
// MemTotal and MemAvailable of /proc/meminfo.
std::optional<MemInfo> parse_meminfo(std::string_view text);
// VmRSS of /proc/<pid>/status, in KiB.
std::optional<std::uint64_t> parse_vm_rss(std::string_view text);
// Whole seconds of the first figure of /proc/uptime.
std::optional<std::uint64_t> parse_uptime(std::string_view text);

}  // namespace vantrel::telemetry
