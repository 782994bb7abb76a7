/*
 * Turns POSIX file calls into small routines that report failure by value, taking the code from
 * errno right after the failed call. Writing runs through write_bytes_atomic, which makes the
 * folders, fills a temporary file, syncs it, renames it over the target and syncs the folder. The
 * low-level helpers return a std::error_code, and io_failure turns such a code into an MqttError
 * that keeps the errno. The static mutexes behind target_lock are the one piece of state the calls
 * share.
 */
#include "broker/storage/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "broker/storage/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

namespace {

// Two writers of one target share its ".tmp" file; a stripe of mutexes keyed
// by the target's path keeps their bytes apart.
std::mutex& target_lock(const Path& target) {
    // Two targets may land on one stripe: hashes 130 and 2 both give 2 modulo 64. Their writers
    // then merely wait for each other. The array is never resized, so a returned reference stays
    // valid.
    static std::array<std::mutex, 64> stripes;
    return stripes[std::hash<std::string>{}(target.native()) % stripes.size()];
}

}  // namespace

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take fewer bytes than asked. Of 10 bytes with 4 accepted, the view shrinks
        // to the last 6 and the loop writes those next. An interrupted call has written nothing,
        // so it is repeated with the same view.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_system_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code sync_dir(const Path& dir) {
    // A bare name such as "c1.json" has an empty parent path, which open would refuse, so "."
    // stands in for it.
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return last_system_error();
    if (::fsync(fd.get()) != 0) return last_system_error();
    return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Call it straight after the failing call, since a later system call may overwrite errno.
std::error_code last_system_error() { return {errno, std::system_category()}; }

MqttError with_errno_of(MqttError error, const std::error_code& ec) {
    // Only these two categories hold errno values on POSIX. A number from another category could
    // be mistaken for an unrelated errno, so such an error is returned unchanged.
    if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return error;
    return std::move(error).with_os_errno(ec.value());
}

Result<void> io_failure(std::string_view what, const std::error_code& ec) {
    return fail(with_errno_of(MqttError::io(std::string(what) + error_text(ec)), ec));
}

bool is_out_of_space(const MqttError& error) { return error.os_errno() == ENOSPC || error.os_errno() == EDQUOT; }

// The temporary file lies in the target's own folder, which keeps the rename within one directory,
// where it replaces the target in a single step.
Path temp_path_for(const Path& target) {
    Path tmp = target;
    tmp.replace_extension("tmp");
    return tmp;
}

// The lock is held from the first attempt to the folder sync, because the temporary file is shared
// through all these steps. If the last step, the folder sync, fails, the error is returned
// although the target already has the new content.
Result<void> write_bytes_atomic(const Path& target, std::string_view bytes) {
    std::lock_guard guard(target_lock(target));
    const Path parent = target.parent_path();
    const Path tmp = temp_path_for(target);
    // A failed write leaves no temporary file behind: on a full disk a
    // zero-length one would only take another inode.
    auto abandon = [&](std::string_view what, const std::error_code& ec) {
        (void)remove_file(tmp);
        return io_failure(what, ec);
    };
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (!parent.empty()) {
            if (auto ec = create_private_dirs(parent)) return io_failure("Failed to create parent directory: ", ec);
        }
        // O_TRUNC empties a temporary file left by a crash, so old bytes cannot trail shorter new
        // ones. The mode counts only when the file is created.
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
        // last_system_error() is evaluated as an argument, before abandon runs, so the unlink
        // inside cannot change the errno that is reported.
        if (!fd.ok()) return abandon("Failed to create temp file: ", last_system_error());
        if (auto ec = write_all(fd.get(), bytes)) return abandon("Failed to write temp file: ", ec);
        // A raw descriptor has no user-space buffer: the flush step is the sync.
        if (::fsync(fd.get()) != 0) return abandon("Failed to sync temp file: ", last_system_error());
        // Some file systems report a delayed write error at close, so the result is checked while
        // the target still has its old content.
        if (auto ec = fd.close()) return abandon("Failed to sync temp file: ", ec);
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            auto ec = last_system_error();
            // The retry starts from the top: it makes the parent folder again if that is gone and
            // writes a new temporary file. A second ENOENT is reported like other rename errors.
            if (attempt == 1 && ec == std::errc::no_such_file_or_directory) {
                QLOG_DEBUG(kFileBackendTarget, "Atomic write race detected, retrying: " + error_text(ec));
                continue;
            }
            return abandon("Failed to rename temp file: ", ec);
        }
        // The rename itself must survive a crash, not only the file's bytes.
        if (auto ec = sync_dir(parent)) return io_failure("Failed to sync directory: ", ec);
        return {};
    }
    return {};  // not reached: the second attempt always returns
}

// Recurses up to the first folder that exists, then creates downwards. For "d/a/b" with only "d"
// present, the calls reach "d", return, and make "d/a" and then "d/a/b".
std::error_code create_private_dirs(const Path& dir) {
    if (dir.empty() || is_dir_path(dir)) return {};
    const Path parent = dir.parent_path();
    // The root is its own parent, so without this test the recursion would not end there.
    if (parent != dir) {
        if (auto ec = create_private_dirs(parent)) return ec;
    }
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
        auto ec = last_system_error();
        // Made by someone else meanwhile.
        if (ec == std::errc::file_exists && is_dir_path(dir)) return {};
        return ec;
    }
    return {};
}

std::expected<std::optional<std::string>, std::error_code> read_whole_file(const Path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        auto ec = last_system_error();
        // The result has two layers: an error for a failed read, and nullopt for a missing file.
        // An empty file gives an empty string, not nullopt.
        if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
        return std::unexpected(ec);
    }
    struct stat st {};
    std::string out;
    // The size is just a hint that saves reallocations. The loop reads until end of file, so a
    // failed fstat or a file that grows meanwhile does no harm.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_system_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

Result<std::vector<Path>> list_files(const Path& dir, std::string_view extension) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return fail(MqttError::io("Failed to read directory " + dir.string() + ": " + error_text(last_system_error())));
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
    std::string wanted(1, '.');
    wanted.append(extension);
    std::vector<Path> out;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared in each round because the stat below may have set it.
        errno = 0;
        dirent* entry = ::readdir(d);
        if (entry == nullptr) {
            if (errno != 0)
                return fail(MqttError::io("Failed to read directory entry: " + error_text(last_system_error())));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        Path path = dir / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // An empty extension selects nothing. Without that test, "." would match names that end in
        // a dot, such as "a.".
        if (extension.empty() || path.extension().native() != wanted) continue;
        out.push_back(std::move(path));
    }
    return out;
}

bool path_exists(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir_path(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code remove_file(const Path& path) {
    // Deleting without an existence test first means that a file removed meanwhile by someone else
    // still counts as success.
    if (::unlink(path.c_str()) != 0) {
        auto ec = last_system_error();
        if (ec == std::errc::no_such_file_or_directory) return {};
        return ec;
    }
    return {};
}

std::error_code unlink_file(const Path& path) {
    if (::unlink(path.c_str()) != 0) return last_system_error();
    return {};
}

std::error_code remove_empty_dir(const Path& dir) {
    if (::rmdir(dir.c_str()) != 0) return last_system_error();
    return {};
}

bool dir_is_empty(const Path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return true;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(d);
        if (entry == nullptr) return true;  // end of listing, or a failed read
        std::string_view name = entry->d_name;
        // One real entry settles the answer. It holds only for that moment, as another thread may
        // add a file right after.
        if (name != "." && name != "..") return false;
    }
}

std::expected<std::chrono::system_clock::time_point, std::error_code> modified_time(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_system_error());
    // Seconds and nanoseconds are added at nanosecond precision, then cut to the clock's own tick,
    // which may be coarser.
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

std::expected<Path, std::error_code> set_aside_damaged(const Path& path,
                                                       std::chrono::system_clock::time_point now) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    Path aside = path;
    aside += std::string(".corrupt-") + stamp;
    // The stamp counts whole seconds, so two files set aside within one second need the counter.
    // Each round starts again from `path`, giving "-2" and then "-3" rather than "-2-3".
    for (int n = 2; path_exists(aside); ++n) {
        aside = path;
        aside += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(last_system_error());
    return aside;
}

std::error_code quarantine_file(const Path& path) {
    Path aside = path;
    // The suffix is appended, so "q.json" becomes "q.json.corrupt", and list_files no longer
    // returns it for "json".
    aside += ".corrupt";
    if (::rename(path.c_str(), aside.c_str()) != 0) return last_system_error();
    return {};
}

}  // namespace quenlo::broker::storage
