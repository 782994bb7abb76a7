#pragma once
// Tests only: what the process holds in memory. live_heap_bytes() counts the
// live allocations alone: what the allocator keeps after a free (the
// sanitizer's quarantine of freed blocks runs to hundreds of MiB) does not
// count, so that only what is still referenced shows. resident_bytes() is the
// resident set (VmRSS), meaningful only without the sanitizer's shadow.

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quenlo::test_support {

inline std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

inline std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

}  // namespace quenlo::test_support
