#pragma once
// What the kernel says about the broker process under test: CPU time used and
// resident memory now and at its peak, read from /proc/<pid>. A pid of 0 reads nothing (zeros).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace vantrel::bench {

class BrokerProbe {
public:
    explicit BrokerProbe(int pid) : pid_(pid) {}

    // User plus system CPU seconds the broker has used so far.
    double cpu_seconds() const {
        if (pid_ <= 0) return 0;
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(in, line);
        // The command name may hold spaces: fields are counted after its ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // Resident set size in bytes.
    std::uint64_t rss_bytes() const { return status_kb("VmRSS:") * 1024; }
    // The highest resident set size since the broker started.
    std::uint64_t peak_rss_bytes() const { return status_kb("VmHWM:") * 1024; }

private:
    std::uint64_t status_kb(const std::string& field) const {
        if (pid_ <= 0) return 0;
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        while (in >> key) {
            if (key == field) {
                std::uint64_t kb = 0;
                in >> kb;
                return kb;
            }
            std::string rest;
            std::getline(in, rest);
        }
        return 0;
    }

    int pid_;
};

// CPU seconds this process has used, to show the generator had time to spare.
inline double own_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace vantrel::bench
