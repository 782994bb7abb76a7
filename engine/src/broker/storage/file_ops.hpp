#pragma once
// The blocking file routines under every record kind of the file backend.
// They run on the runtime's blocking pool (never on a worker thread) and hold
// no lock of the backend.
//
// write_bytes_atomic replaces a record file so that a reader sees either the
// old or the new content, never a mix, even across a crash:
//
//   c1.json  <-  write c1.tmp, fsync c1.tmp, rename c1.tmp -> c1.json, fsync dir
//
// Writers of the same target inside this process are serialised (they share
// the ".tmp" name); a rename that finds its temporary file gone on the first
// attempt (another process moved it into place) is retried once.
//
// Thread safety: every function may run on any thread at the same time.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error/mqtt_error.hpp"

namespace quenlo::broker::storage {

using Path = std::filesystem::path;

// Stored records carry message payloads (queued, retained, will messages):
// only the broker's own user may read them.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// The temporary file of a write to `target`: its last extension replaced by
// "tmp" ("c1.json" -> "c1.tmp"; a name without extension gets ".tmp").
Path temp_path_for(const Path& target);

// Writes `bytes` to `target` atomically (see above), in a file only the owner
// may read, creating missing folders as create_private_dirs does. Failures
// are Io errors naming the failed step, e.g. "Failed to create temp file: Not
// a directory"; a failed write removes its temporary file.
Result<void> write_bytes_atomic(const Path& target, std::string_view bytes);

// Creates `dir` and its missing parents, each one only the owner may enter;
// folders that exist are left as they are.
std::error_code create_private_dirs(const Path& dir);

// Reads a whole file. A missing file is no error: the result is nullopt.
std::expected<std::optional<std::string>, std::error_code> read_whole_file(const Path& path);

// The regular files of `dir` (links followed) whose extension is exactly
// `extension` (without the dot), in listing order. A name that starts with
// its only "." (".json") has no extension. Entries whose metadata cannot be
// read are skipped.
Result<std::vector<Path>> list_files(const Path& dir, std::string_view extension);

// Existence test that follows links; any error counts as absence.
bool path_exists(const Path& path);
bool is_dir_path(const Path& path);

// Removes a file; a missing file is no error.
std::error_code remove_file(const Path& path);

// Deletes a file; a missing file is reported too (ENOENT), for callers that
// must know whether they were the one that deleted it.
std::error_code unlink_file(const Path& path);

// Removes a directory only when it is empty; every failure is reported, and
// a directory that is not empty is left alone.
std::error_code remove_empty_dir(const Path& dir);

// Whether a directory has no entries; an unreadable directory counts as
// empty (the caller's removal then decides).
bool dir_is_empty(const Path& dir);

// The last-modified time of a file, in the system clock.
std::expected<std::chrono::system_clock::time_point, std::error_code> modified_time(const Path& path);

// Moves an unreadable record file aside to "<name>.corrupt", replacing an
// older one of that name.
std::error_code quarantine_file(const Path& path);

// Moves a damaged file aside to "<name>.corrupt-<UTC time of `now`>", e.g.
// "snapshot-a.json.corrupt-20261215T011502Z" (with "-2", "-3", ... when that
// name is taken); the new path.
std::expected<Path, std::error_code> set_aside_damaged(const Path& path, std::chrono::system_clock::time_point now);

// The text of a system error as it reaches messages ("No such file or directory").
std::string error_text(const std::error_code& ec);

// The calling thread's errno as a system error.
std::error_code last_system_error();

// `error` keeping the errno of `ec` (MqttError::os_errno) when `ec` is an
// operating-system error.
MqttError with_errno_of(MqttError error, const std::error_code& ec);

// An Io failure "<what><error_text(ec)>" keeping the errno of `ec`, e.g.
// "Failed to sync temp file: No space left on device".
Result<void> io_failure(std::string_view what, const std::error_code& ec);

// Closes a descriptor on every path out of a scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now and reports the result; the destructor then does nothing.
    std::error_code close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return last_system_error();
        return {};
    }

private:
    int fd_;
};

// Writes all of `bytes` to `fd`, through interruptions.
std::error_code write_all(int fd, std::string_view bytes);
// Makes a rename or creation in `dir` ("" for the current folder) durable.
std::error_code sync_dir(const Path& dir);

// Whether a storage error came from a full disk (ENOSPC) or a used-up quota
// (EDQUOT), told by the errno it keeps.
bool is_out_of_space(const MqttError& error);

}  // namespace quenlo::broker::storage
