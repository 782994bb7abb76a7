/*
 * Deletes expired retained messages, sessions, queued messages and in-flight messages from disk in
 * one pass. Each record file is read, tested against the clock and removed if it has expired. A
 * file that cannot be deleted costs a WARN and is left out of the count, while a folder whose
 * record files cannot be listed ends the pass with an error. The queue step also reports its
 * deletions to the in-memory queue index that the queue operations share.
 */
#include <dirent.h>

#include <memory>

#include "broker/storage/file_names.hpp"
#include "broker/storage/file_store.hpp"
#include "broker/storage/log_target.hpp"
#include "broker/storage/record_files.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

namespace {

// The sub-directories of `dir` (links followed), in listing order.
struct DirListing {
    std::vector<Path> dirs;
    std::error_code open_error;
    // Set when reading broke off part-way; dirs then holds the folders found before that.
    std::error_code entry_error;
};

DirListing list_subdirs(const Path& dir) {
    DirListing out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        out.open_error = {errno, std::system_category()};
        return out;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end,
        // so errno is cleared before each call to tell the two apart.
        errno = 0;
        dirent* entry = ::readdir(d);
        if (entry == nullptr) {
            if (errno != 0) out.entry_error = {errno, std::system_category()};
            return out;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        Path path = dir / name;
        if (is_dir_path(path)) out.dirs.push_back(std::move(path));
    }
}

// Reads a record for the clean-up; an unreadable file is set aside and
// counts as absent.
template <typename T>
std::optional<T> read_for_cleanup(const Path& path, SystemTime now) {
    Result<std::optional<T>> record;
    if constexpr (std::is_same_v<T, ClientSession>)
        record = read_session_file(path, now);
    else
        record = read_json_file<T>(path);
    if (!record) {
        // A snapshot that does not parse as a retained record is passed over here, before it could
        // be renamed to "<name>.corrupt" and lost to the memory backend.
        if constexpr (std::is_same_v<T, RetainedMessage>)
            if (is_snapshot_file(path)) return std::nullopt;
        set_aside_unreadable(path, record.error());
        return std::nullopt;
    }
    return std::move(*record);
}

}  // namespace

// The first step that fails returns at once: files deleted until then stay deleted, but the caller
// gets the error instead of their number.
Result<std::uint64_t> FileStore::cleanup_expired(const std::function<bool(std::string_view)>& session_in_use) {
    std::uint64_t count = 0;

    auto retained = list_files(layout_.retained_dir, "json");
    if (!retained) return fail(retained.error());
    for (const Path& path : *retained) {
        auto message = read_for_cleanup<RetainedMessage>(path, now_());
        if (!message) continue;
        message->restore_expiry();
        if (!message->is_expired(now_())) continue;
        if (auto ec = remove_file(path))
            QLOG_WARN(kFileBackendTarget, "Failed to remove expired retained message: " + error_text(ec));
        else
            ++count;
    }

    auto sessions = list_files(layout_.sessions_dir, "json");
    if (!sessions) return fail(sessions.error());
    for (const Path& path : *sessions) {
        // A session held in the write-back cache is newer than its file, and
        // the cache decides its expiry.
        if (session_in_use && session_in_use(path.stem().string())) continue;
        auto session = read_for_cleanup<ClientSession>(path, now_());
        if (!session || !session->is_expired(now_())) continue;
        if (auto ec = remove_file(path)) {
            QLOG_WARN(kFileBackendTarget, "Failed to remove expired session: " + error_text(ec));
        } else {
            // The subscription log goes only after its session file. A session file that could not
            // be removed keeps its log, whose changes read_session still has to apply to it.
            ++count;
            (void)unlink_file(session_log_path(path.stem().string()));
        }
    }

    auto queued = cleanup_expired_queues();
    if (!queued) return fail(queued.error());
    count += *queued;
    auto inflight = cleanup_expired_inflight();
    if (!inflight) return fail(inflight.error());
    count += *inflight;

    if (count > 0) QLOG_INFO(kFileBackendTarget, "Cleaned up " + std::to_string(count) + " expired storage entries");
    return count;
}

// Walks the folders on disk and not the index, so queues of an earlier run that no client has
// touched since are cleaned too.
Result<std::uint64_t> FileStore::cleanup_expired_queues() {
    std::uint64_t count = 0;
    DirListing clients = list_subdirs(layout_.queues_dir);
    if (clients.open_error)
        return fail(MqttError::io("Failed to read queues directory: " + error_text(clients.open_error)));
    for (const Path& dir : clients.dirs) {
        auto files = list_files(dir, "json");
        if (!files) return fail(files.error());
        std::vector<Path> removed;
        for (const Path& path : *files) {
            auto message = read_for_cleanup<QueuedMessage>(path, now_());
            if (!message) continue;
            message->restore_expiry();
            if (!message->is_expired(now_())) continue;
            if (auto ec = remove_file(path)) {
                QLOG_WARN(kFileBackendTarget, "Failed to remove expired queued message: " + error_text(ec));
            } else {
                ++count;
                removed.push_back(path);
            }
        }
        // The folder name is the client identifier, which is the key of the index. Without this
        // call the deleted files would go on counting toward the byte bounds, and queue_message
        // would drop live messages too early.
        index_forget(dir.filename().string(), removed);
        if (dir_is_empty(dir)) {
            if (auto ec = remove_empty_dir(dir); ec && ec != std::errc::no_such_file_or_directory)
                QLOG_WARN(kFileBackendTarget, "Failed to remove empty queue directory: " + error_text(ec));
        }
    }
    // Checked last, so that the folders found before the listing broke off are still cleaned.
    if (clients.entry_error)
        return fail(MqttError::io("Failed to read queue entry: " + error_text(clients.entry_error)));
    return count;
}

Result<std::uint64_t> FileStore::cleanup_expired_inflight() {
    std::uint64_t count = 0;
    // A missing in-flight folder means nothing to clean, whereas the queue step reports a missing
    // queues folder as an error.
    if (!path_exists(layout_.inflight_dir)) return 0;
    DirListing clients = list_subdirs(layout_.inflight_dir);
    for (const Path& dir : clients.dirs) {
        auto files = list_files(dir, "json");
        if (!files) return fail(files.error());
        for (const Path& path : *files) {
            auto message = read_for_cleanup<InflightMessage>(path, now_());
            if (!message || !message->is_expired(now_())) continue;
            if (auto ec = remove_file(path))
                QLOG_WARN(kFileBackendTarget, "failed to remove expired inflight: " + error_text(ec));
            else
                ++count;
        }
        if (dir_is_empty(dir)) (void)remove_empty_dir(dir);
    }
    return count;
}

}  // namespace quenlo::broker::storage
