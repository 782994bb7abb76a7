/*
 * Picks the broker's runtime directory and makes it private to its owner. default_runtime_dir only
 * computes a path; ensure_private_dir works on the file system, and the same lstat checks follow
 * whether it made the directory or found it. A directory found with other rights is refused, not
 * changed.
 */
#include "config/runtime_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vantrel::config {

std::filesystem::path default_runtime_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
        return std::filesystem::path(xdg) / "vantrel_runtime";
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    // On failure the call returns an empty path, and the result would then be relative to the
    // working directory.
    if (ec) tmp = "/tmp";
    return tmp / ("vantrel_runtime-" + std::to_string(::geteuid()));
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
    const std::string shown = dir.string();
    if (dir.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(dir.parent_path().string() + ": " + ec.message());
    }
    // Creating first, without an existence test, lets two simultaneous starts both reach the
    // checks: the later one gets EEXIST.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits from a directory we just made.
        if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(shown + ": " + std::strerror(errno));
    } else if (errno != EEXIST) {
        return std::unexpected(shown + ": " + std::strerror(errno));
    }
    // lstat: a symbolic link is judged as itself, never as what it points to.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(shown + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(shown + ": не является каталогом");
    if (st.st_uid != ::geteuid())
        return std::unexpected(shown + ": принадлежит другому пользователю (uid " + std::to_string(st.st_uid) + ")");
    // The mask takes in the set-uid, set-gid and sticky bits, so 02700 is refused just as 0755 is.
    if ((st.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::unexpected(shown + ": права доступа " + mode + " вместо 0700");
    }
    return {};
}

}  // namespace vantrel::config
