/*
 * Reads text files under /proc and picks single figures out of them. The parsers share small
 * helpers that find a line, split it into words and convert a word strictly; a missing or
 * malformed figure comes back as nullopt. ProcProbe::read() joins the parsers and leaves a field
 * at its default when its parser gave nothing.
 */
#include "telemetry/system_probe.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vantrel::telemetry {
namespace {

// Splits at blanks and tabs, with runs of them counting as one. A newline does not split: it stays
// in its word, which number() then refuses. The views point into `text` and must not outlive it.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// The whole word must be digits: "12kB", an empty word and a value beyond 64 bits all give
// nullopt.
std::optional<std::uint64_t> number(std::string_view word) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return v;
}

// The line of `text` that begins with `prefix`, without the prefix.
std::optional<std::string_view> line_after(std::string_view text, std::string_view prefix) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        // The last line may lack a newline; without this exit it would be followed by one more
        // pass past the end.
        if (end == text.size()) break;
        pos = end + 1;
    }
    return std::nullopt;
}

// "   16303000 kB" -> 16303000
std::optional<std::uint64_t> kib_value(std::string_view rest) {
    auto words = words_of(rest);
    if (words.empty()) return std::nullopt;
    return number(words[0]);
}

// A file that cannot be opened gives an empty string, which the parsers turn into nullopt.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::optional<CpuTicks> parse_proc_stat(std::string_view text) {
    // The blank in the prefix keeps "cpu0 ..." and the other single-processor lines from matching.
    auto rest = line_after(text, "cpu ");
    if (!rest) return std::nullopt;
    auto words = words_of(*rest);
    // user nice system idle iowait irq softirq steal (guest time is inside user)
    if (words.size() < 4) return std::nullopt;
    // Columns that the line does not have stay 0; those after the eighth are left out.
    std::uint64_t v[8] = {};
    for (std::size_t i = 0; i < 8 && i < words.size(); ++i) {
        auto n = number(words[i]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    CpuTicks t;
    // Idle (v[3]) and iowait (v[4]) are the time not spent working, so they count in the total
    // alone.
    t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.total = t.busy + v[3] + v[4];
    return t;
}

std::optional<std::uint64_t> parse_process_stat(std::string_view text) {
    // The last ')' ends the command name even when the name holds one itself; the fields after it
    // have none.
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    auto words = words_of(text.substr(close + 1));
    // words[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (words.size() < 13) return std::nullopt;
    auto utime = number(words[11]);
    auto stime = number(words[12]);
    if (!utime || !stime) return std::nullopt;
    return *utime + *stime;
}

std::optional<MemInfo> parse_meminfo(std::string_view text) {
    auto total = line_after(text, "MemTotal:");
    auto available = line_after(text, "MemAvailable:");
    // Both figures are needed: with available taken as 0, all memory would seem in use.
    if (!total || !available) return std::nullopt;
    auto t = kib_value(*total);
    auto a = kib_value(*available);
    if (!t || !a) return std::nullopt;
    return MemInfo{*t, *a};
}

std::optional<std::uint64_t> parse_vm_rss(std::string_view text) {
    auto rest = line_after(text, "VmRSS:");
    if (!rest) return std::nullopt;
    return kib_value(*rest);
}

std::optional<std::uint64_t> parse_uptime(std::string_view text) {
    auto words = words_of(text.substr(0, text.find('\n')));
    if (words.empty()) return std::nullopt;
    // Cuts at the dot, so "5120.77" gives 5120; without a dot the whole word is taken.
    auto whole = words[0].substr(0, words[0].find('.'));
    return number(whole);
}

SystemReading ProcProbe::read() const {
    SystemReading r;
    if (auto cpu = parse_proc_stat(read_file("/proc/stat"))) {
        r.cpu_busy_ticks = cpu->busy;
        r.cpu_total_ticks = cpu->total;
    }
    if (auto ticks = parse_process_stat(read_file("/proc/self/stat"))) r.process_cpu_ticks = *ticks;
    if (auto mem = parse_meminfo(read_file("/proc/meminfo"))) {
        r.mem_total_kib = mem->total_kib;
        r.mem_available_kib = mem->available_kib;
    }
    if (auto rss = parse_vm_rss(read_file("/proc/self/status"))) r.process_rss_kib = *rss;
    if (auto up = parse_uptime(read_file("/proc/uptime"))) r.os_uptime_secs = *up;
    // sysconf gives -1 on failure; the defaults then stay, so both figures remain above zero for
    // those who divide by them.
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz > 0) r.ticks_per_sec = static_cast<std::uint64_t>(hz);
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus > 0) r.cpu_count = static_cast<std::uint64_t>(cpus);
    return r;
}

}  // namespace vantrel::telemetry
