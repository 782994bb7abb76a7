/*
 * Picks the state directory from the environment, then the password database, and last the runtime
 * directory. Nothing is created here.
 */
#include "config/state_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vantrel::config {
namespace {

// An empty or relative value counts as unset, so the next candidate is tried.
bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::optional<std::filesystem::path> state_dir_from(const char* xdg_state_home, const char* home,
                                                    const char* passwd_home) {
    if (absolute(xdg_state_home)) return std::filesystem::path(xdg_state_home) / "vantrel";
    for (const char* h : {home, passwd_home}) {
        if (absolute(h)) return std::filesystem::path(h) / ".local" / "state" / "vantrel";
    }
    return std::nullopt;
}

std::filesystem::path default_state_dir(const std::filesystem::path& runtime_dir) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const char* passwd_home = nullptr;
    // A user without an entry gives 0 with `found` null, hence both tests. `pw_dir` points into
    // `buffer`, which must outlive its use below.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        passwd_home = found->pw_dir;
    if (auto dir = state_dir_from(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"), passwd_home)) return *dir;
    return runtime_dir / "state";
}

}  // namespace vantrel::config
