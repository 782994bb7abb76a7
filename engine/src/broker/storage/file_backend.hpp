#pragma once
// The file backend: JSON files under one storage directory (see
// storage_dir.hpp), with sessions kept in a write-back cache.
//
//   store_session    cache + dirty set, no file I/O
//   get_session      cache, else the session file (which then fills the cache)
//   flush            writes every dirty session (every 5 s and at shutdown)
//   everything else  written through at once, one blocking-pool job per call
//
// Session states: absent -> store -> cached+dirty -> flush -> cached+clean.
// A session leaves the cache only through remove_session or an expired read.
//
// Locks: `cache_lock_` before `dirty_lock_`, never the other way round. Only
// flush holds both (the cache's read lock through its file writes, the dirty
// set's write lock for one identifier at a time). A store waits for a running
// flush, so a session changed meanwhile stays dirty for the next one. Removal
// holds the cache's write lock while it deletes the file, so a concurrent
// store and flush cannot have the file deleted under them.
//
// Thread safety: every operation may be called from any task at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "broker/storage/file_store.hpp"
#include "broker/storage/storage_hold.hpp"
#include "runtime/async_rw_lock.hpp"

namespace quenlo::broker::storage {

template <typename T>
using Task = boost::asio::awaitable<Result<T>>;

class FileBackend {
public:
    // Opens (or creates) the storage directory: version check, sub-directories.
    // Every failure is a Configuration error. The backend keeps `hold` (the
    // directory's, storage_hold.hpp) for as long as it lives.
    static Task<std::unique_ptr<FileBackend>> open(Path base_dir, NowFn now = system_now,
                                                   std::size_t max_queued = kMaxQueuedPerClient,
                                                   QueueBytes queued_bytes = {}, StorageHold hold = {});

    FileBackend(StorageLayout layout, NowFn now, std::size_t max_queued, QueueBytes queued_bytes = {},
                StorageHold hold = {});

    Task<void> store_retained(std::string topic, RetainedMessage message);
    Task<void> remove_retained(std::string topic);
    Task<std::vector<RetainedPair>> get_retained_messages(std::string filter);

    Task<void> store_session(ClientSession session);
    // store_session, then `changes` appended to the session's subscription
    // log and synced (FileStore::append_session_changes): on disk when it
    // returns, without the session being written whole.
    Task<void> store_session_changes(ClientSession session, SubscriptionChanges changes);
    Task<std::optional<ClientSession>> get_session(std::string client_id);
    Task<void> remove_session(std::string client_id);
    // Writes every dirty session; fails with "failed to persist {n} sessions"
    // when some could not be written (they stay dirty).
    Task<void> flush();
    // Writes this one session now when it waits for the flush (nothing
    // otherwise); the write's error, the session then staying dirty.
    Task<void> flush_session(std::string client_id);
    // Deletes the client's session file and leaves its cached session, dirty,
    // for the next flush (see durable_sessions.hpp).
    Task<void> drop_session_file(std::string client_id);

    Task<void> queue_message(QueuedMessage message);
    Task<std::vector<QueuedMessage>> get_queued_messages(std::string client_id);
    // A queue read in two steps (FileStore::peek_queued_messages).
    Task<std::vector<std::pair<std::string, QueuedMessage>>> peek_queued_messages(std::string client_id,
                                                                                  std::size_t max);
    Task<void> remove_queued_files(std::string client_id, std::vector<std::string> names);
    Task<std::vector<QueuedMessage>> take_queued_messages(std::string client_id,
                                                          std::size_t max = static_cast<std::size_t>(-1));
    Task<void> remove_queued_messages(std::string client_id);

    Task<void> store_inflight(InflightMessage message);
    Task<std::vector<InflightMessage>> get_inflight(std::string client_id);
    Task<void> remove_inflight(std::string client_id, std::uint16_t packet_id, InflightDirection direction);
    Task<void> remove_all_inflight(std::string client_id);

    Task<std::uint64_t> cleanup_expired();

    // The file routines for callers that walk the retained folder themselves
    // (get_retained_messages("#") does the whole start-up load in one call).
    Task<std::vector<Path>> list_files(Path dir, std::string extension);
    // One retained message file: the record with its expiry restored from
    // stored_at_secs, nothing when the file does not exist, or the error.
    Task<std::optional<RetainedMessage>> read_retained(Path path);

    FileStore& files() { return store_; }
    const StorageLayout& layout() const { return store_.layout(); }
    // Whether a session is waiting to be written (tests and diagnostics).
    boost::asio::awaitable<bool> is_dirty(std::string client_id);

private:
    struct CacheEntry {
        ClientSession session;
        std::uint64_t stamp;  // tells a replaced entry from the one that was read
    };

    // Removes the client's session from cache, dirty set and disk, unless the
    // cache holds another entry than `stamp` (nullopt: unless it holds any).
    Task<void> remove_session_if(const std::string& client_id, std::optional<std::uint64_t> stamp);

    StorageHold hold_;
    FileStore store_;
    runtime::AsyncRwLock cache_lock_;
    std::unordered_map<std::string, CacheEntry> cache_;
    std::uint64_t next_stamp_ = 0;  // under cache_lock_ (write)
    runtime::AsyncRwLock dirty_lock_;
    std::unordered_set<std::string> dirty_;
};

}  // namespace quenlo::broker::storage
