#pragma once
// The blocking half of the file backend: every file operation on sessions,
// retained, queued and in-flight records, run by FileBackend as one job of
// the blocking pool per storage operation. It keeps no cache; the session
// write-back cache is FileBackend's.
//
// Files (see storage_dir.hpp): a record per file, written atomically,
// found by listing with the extension "json" (temporary and set-aside files
// are never read as records).
//
// Offline queues: "<millis>_<seq>.json" per message, where millis is
// queued_at_secs * 1000 and seq a counter of this run that skips names
// already taken by files of an earlier run. An index of each client's file
// names in queue order (listed from the directory on first use, then kept by
// queue, take, clean-up and removal) keeps the queue at most
// kMaxQueuedPerClient messages and QueueBytes::per_client bytes of files,
// and all queues this run has listed or written at most QueueBytes::total,
// by dropping the client's oldest (the new one too when all queues are full
// without it), with one WARN per overflow episode as the memory backend
// does. It lets a take read only the files it takes: a backlog taken window
// by window costs each window its own files, however long the backlog behind
// it. A name in the index whose file is gone is forgotten when a take meets it.
//
// A record file that cannot be read or parsed stops neither the start-up
// load of retained messages nor a clean-up: it is moved aside to
// "<name>.corrupt" with a WARN. Per-client loads (queues, in-flight) report
// it as their failure instead.
//
// A failed message write (or a queue folder that cannot be made) is logged
// once per burst of failures with the file and the system's error (WriteFailureLog);
// the error itself goes to the caller.
//
// Client identifiers name files and folders unchanged; identifiers that are
// empty, ".", "..", or hold "/" or NUL are refused with an Io error.
//
// Thread safety: every member may run on any thread at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "broker/storage/client_session.hpp"
#include "broker/storage/file_ops.hpp"
#include "broker/storage/inflight_message.hpp"
#include "broker/storage/memory_backend.hpp"
#include "broker/storage/queued_message.hpp"
#include "broker/storage/retained_message.hpp"
#include "broker/storage/storage_dir.hpp"
#include "broker/storage/write_failure_log.hpp"

namespace quenlo::broker::storage {

// Moves an unreadable record file aside to "<name>.corrupt", with a WARN.
void set_aside_unreadable(const Path& path, const MqttError& error);

// The memory backend's snapshot files, which may lie in "retained" too and
// are never retained records.
inline bool is_snapshot_file(const Path& path) {
    const std::string name = path.filename().native();
    return name == "snapshot-a.json" || name == "snapshot-b.json";
}

// Refuses identifiers that would not name one plain entry of a directory.
Result<void> check_client_id(std::string_view client_id);

class FileStore {
public:
    // max_queued, bytes: the queue bounds (smaller in tests).
    explicit FileStore(StorageLayout layout, NowFn now = system_now, std::size_t max_queued = kMaxQueuedPerClient,
                       QueueBytes bytes = {});

    const StorageLayout& layout() const { return layout_; }
    SystemTime now() const { return now_(); }

    // ---- sessions
    Path session_path(std::string_view client_id) const;
    // The session file's record (last_seen from its modification time), or nothing.
    Result<std::optional<ClientSession>> read_session(std::string_view client_id) const;
    Result<void> write_session(const ClientSession& session) const;
    // write_session for a caller that waits for it: a failure is reported as
    // every other record write's is, once per burst of failures.
    Result<void> write_session_reported(const ClientSession& session) const;
    // A session's subscription log: "<client id>.changes" beside its file,
    // one line per change of its subscriptions since the file was last
    // written whole (compact JSON, record_writer.hpp). A change is appended
    // and synced before the client is told (its SUBACK), so that a session
    // read back after a crash has every subscription the client was granted:
    // read_session applies the lines in order; writing the session whole
    // removes the log; so does removing the session.
    Path session_log_path(std::string_view client_id) const;
    Result<void> append_session_changes(std::string_view client_id, const SubscriptionChanges& changes) const;
    // How many session files were written since the start (diagnostics).
    std::uint64_t session_writes() const { return session_writes_.load(std::memory_order_relaxed); }
    // Deletes the session file if there is one.
    Result<void> delete_session_file(std::string_view client_id) const;

    // ---- retained messages
    Path retained_path(std::string_view topic) const;
    Result<void> store_retained(std::string_view topic, const RetainedMessage& message) const;
    Result<void> remove_retained(std::string_view topic) const;
    // Unexpired messages whose decoded file name matches the filter, each
    // carrying that name as its topic.
    Result<std::vector<RetainedPair>> get_retained_messages(std::string_view filter) const;

    // ---- offline queues
    Result<void> queue_message(const QueuedMessage& message);
    // Unexpired messages, oldest first; expired files are deleted.
    Result<std::vector<QueuedMessage>> get_queued_messages(std::string_view client_id);
    // Like get_queued_messages, and deletes exactly the files it returns (at
    // most `max` messages, oldest first by file name, with the expired ones
    // before them; a name of another form than the queue's comes first).
    // Reads only the files it takes and the expired ones among them. A file
    // that cannot be read fails the take before anything is deleted, unless
    // messages were already taken: those come back, and the next take fails.
    Result<std::vector<QueuedMessage>> take_queued_messages(std::string_view client_id,
                                                            std::size_t max = static_cast<std::size_t>(-1));
    Result<void> remove_queued_messages(std::string_view client_id);
    // The oldest `max` unexpired messages with their file names, left in the
    // queue (expired ones before them are deleted): a message that must be
    // somewhere on disk at every moment is removed only once it is stored in
    // flight (remove_queued_files), which names the file it came from.
    Result<std::vector<std::pair<std::string, QueuedMessage>>> peek_queued_messages(std::string_view client_id,
                                                                                    std::size_t max);
    // Deletes these files of the client's queue; a file already gone is no failure.
    Result<void> remove_queued_files(std::string_view client_id, const std::vector<std::string>& names);

    // ---- in-flight messages
    Path inflight_path(std::string_view client_id, std::uint16_t packet_id, InflightDirection direction) const;
    Result<void> store_inflight(const InflightMessage& message) const;
    Result<std::vector<InflightMessage>> get_inflight(std::string_view client_id) const;
    Result<void> remove_inflight(std::string_view client_id, std::uint16_t packet_id,
                                 InflightDirection direction) const;
    Result<void> remove_all_inflight(std::string_view client_id) const;

    // ---- expiry clean-up: deletes expired record files of the four kinds and
    // empty client folders; returns the number of record files deleted.
    // Session files of clients for which `session_in_use` holds are left to
    // the session cache.
    Result<std::uint64_t> cleanup_expired(const std::function<bool(std::string_view)>& session_in_use);

    // The next queue file sequence number (tests of restarts).
    std::uint64_t queue_sequence() const { return queue_sequence_.load(); }

private:
    // (millis, seq, file name): the order of a client's queue files.
    using QueueKey = std::tuple<std::uint64_t, std::uint64_t, std::string>;
    struct ClientQueueIndex {
        std::map<QueueKey, std::size_t> files;  // to the file's size
        std::size_t bytes = 0;                  // of all of them
        bool overflow_warned = false;
        // Whether the folder was listed into `files`; an entry made by a
        // queue_message alone knows only the names it added.
        bool listed = false;
    };

    Result<std::vector<std::pair<Path, QueuedMessage>>> load_queue(const Path& dir);
    // Lists the client's folder into the index unless it was listed already;
    // a missing folder is an empty queue.
    Result<void> index_loaded(std::string_view client_id, const Path& dir);
    void index_forget(std::string_view client_id, const std::vector<Path>& removed);
    // The records of the index's next `count` names after `after` (moved on),
    // expiry restored; none when the index has no more. A file gone is put
    // in `forgotten`; one that cannot be read is the error.
    Result<std::optional<std::vector<std::pair<Path, QueuedMessage>>>> read_index_window(
        std::string_view client_id, const Path& dir, std::optional<QueueKey>& after, std::size_t count,
        std::vector<Path>& forgotten);
    // Up to `count` names of the index in queue order, after `after` if given.
    std::vector<QueueKey> index_window(std::string_view client_id, const std::optional<QueueKey>& after,
                                       std::size_t count);
    Result<std::uint64_t> cleanup_expired_queues();
    Result<std::uint64_t> cleanup_expired_inflight();

    StorageLayout layout_;
    NowFn now_;
    // Every record write reports here, so that a failing disk is logged once.
    mutable WriteFailureLog write_failures_;
    std::size_t max_queued_;
    QueueBytes max_queued_bytes_;
    std::atomic<std::uint64_t> queue_sequence_{0};
    mutable std::atomic<std::uint64_t> session_writes_{0};
    std::mutex index_mutex_;
    std::unordered_map<std::string, ClientQueueIndex> queue_index_;
    std::size_t queued_bytes_ = 0;  // of every client's index, under index_mutex_
};

}  // namespace quenlo::broker::storage
