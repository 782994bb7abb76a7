/*
 * Each call asks uname afresh and caches nothing.
 */
#include "platform/os_arch.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

namespace vantrel::platform {

std::string os_arch() {
    utsname u{};
    if (::uname(&u) != 0) return "unknown/unknown";
    std::string os = u.sysname;
    // Taking unsigned char keeps tolower's argument in its valid range where plain char is signed.
    std::ranges::transform(os, os.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return os + "/" + u.machine;
}

}  // namespace vantrel::platform
