/*
 * Serves sessions from memory and writes them to files later, while the other records go through
 * the file store on the blocking pool in each call. A stored session enters the cache under a new
 * stamp and is then marked dirty; a flush copies the marks, writes the cached sessions and clears
 * each mark after its write. Reads and the expiry clean-up remember the stamp they saw, so a
 * removal decided on an old entry leaves a newer one alone. Where both locks are held, the cache's
 * is taken first.
 */
#include "broker/storage/file_backend.hpp"

#include "broker/storage/log_target.hpp"
#include "broker/storage/record_files.hpp"
#include "broker/storage/session_presence.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace quenlo::broker::storage {

namespace {

using runtime::run_blocking;

}  // namespace

Task<std::unique_ptr<FileBackend>> FileBackend::open(Path base_dir, NowFn now, std::size_t max_queued,
                                                     QueueBytes queued_bytes, StorageHold hold) {
    // Creating and checking directories blocks, so it runs on the pool. Whatever error comes back
    // keeps its text but becomes a configuration error.
    auto layout = co_await run_blocking([&] { return open_storage_dir(base_dir); });
    if (!layout) co_return fail(MqttError::configuration(layout.error().text()));
    co_return std::make_unique<FileBackend>(std::move(*layout), std::move(now), max_queued, queued_bytes,
                                            std::move(hold));
}

// hold_ is declared before store_ and so is destroyed after it: the directory stays held until the
// store is gone.
FileBackend::FileBackend(StorageLayout layout, NowFn now, std::size_t max_queued, QueueBytes queued_bytes,
                         StorageHold hold)
    : hold_(std::move(hold)), store_(std::move(layout), std::move(now), max_queued, queued_bytes) {}

// ---- retained messages

Task<void> FileBackend::store_retained(std::string topic, RetainedMessage message) {
    // The job refers to topic and message by reference. Both are by-value parameters and live in
    // this coroutine's frame while it waits for the job; the other forwarding calls below rely on
    // the same.
    co_return co_await run_blocking([&] { return store_.store_retained(topic, message); });
}

Task<void> FileBackend::remove_retained(std::string topic) {
    co_return co_await run_blocking([&] { return store_.remove_retained(topic); });
}

Task<std::vector<RetainedPair>> FileBackend::get_retained_messages(std::string filter) {
    co_return co_await run_blocking([&] { return store_.get_retained_messages(filter); });
}

// ---- sessions

Task<void> FileBackend::store_session(ClientSession session) {
    if (auto ok = check_client_id(session.client_id); !ok) co_return ok;
    std::string id = session.client_id;
    {
        auto guard = co_await cache_lock_.write();
        // Each store takes a new stamp, even for a client already cached. If a reader saw stamp 4
        // and this call replaces the entry with stamp 5, a removal asked for with 4 does nothing.
        cache_.insert_or_assign(id, CacheEntry{std::move(session), ++next_stamp_});
    }
    // Marked after the cache update: a flush that starts in between leaves
    // the new copy to the next flush instead of missing it.
    auto guard = co_await dirty_lock_.write();
    dirty_.insert(std::move(id));
    co_return Result<void>{};
}

Task<void> FileBackend::store_session_changes(ClientSession session, SubscriptionChanges changes) {
    std::string id = session.client_id;
    if (auto stored = co_await store_session(std::move(session)); !stored) co_return stored;
    // The cache and the dirty mark are already updated here. If the append fails, the caller gets
    // the error, but the new session stays cached and waits to be written whole.
    co_return co_await run_blocking([&] { return store_.append_session_changes(id, changes); });
}

Task<std::optional<ClientSession>> FileBackend::get_session(std::string client_id) {
    // The entry is copied out so that the read lock is released before remove_session_if asks for
    // the same lock in write mode.
    std::optional<CacheEntry> cached;
    {
        auto guard = co_await cache_lock_.read();
        if (auto it = cache_.find(client_id); it != cache_.end()) cached = it->second;
    }
    if (cached) {
        if (!cached->session.is_expired(store_.now())) co_return std::move(cached->session);
        // If the entry was replaced since it was read, the new one survives, though this call
        // still answers that there is no session.
        auto removed = co_await remove_session_if(client_id, cached->stamp);
        if (!removed) co_return fail(removed.error());
        co_return std::optional<ClientSession>{};
    }

    auto read = co_await run_blocking([&] { return store_.read_session(client_id); });
    if (!read) co_return fail(read.error());
    if (!*read) co_return std::optional<ClientSession>{};
    // A file written while its client was connected is from before a restart:
    // no client is connected now, the expiry counts from now, and the file is
    // written again to say so.
    const bool rewrite = is_still_connected(**read);
    if (rewrite) (*read)->last_seen = store_.now();
    if ((*read)->is_expired(store_.now())) {
        // No stamp exists for a session that came from the file. nullopt makes the removal give
        // way to any entry that was cached during the read.
        auto removed = co_await remove_session_if(client_id, std::nullopt);
        if (!removed) co_return fail(removed.error());
        co_return std::optional<ClientSession>{};
    }
    ClientSession session;
    {
        auto guard = co_await cache_lock_.write();
        // A session stored while the file was read is newer than the file.
        auto [it, inserted] = cache_.try_emplace(client_id, CacheEntry{std::move(**read), 0});
        // The temporary entry has taken the record out of `read` whether or not it was inserted,
        // so the answer has to come from the cache. Whoever cached this entry also sees to its
        // dirty mark.
        if (!inserted) co_return it->second.session;
        // Replaces the placeholder 0. The counter is raised before use, so real stamps start at 1
        // and 0 never names a finished entry.
        it->second.stamp = ++next_stamp_;
        session = it->second.session;
    }
    if (rewrite) {
        auto guard = co_await dirty_lock_.write();
        dirty_.insert(client_id);
    }
    co_return session;
}

Task<void> FileBackend::remove_session(std::string client_id) {
    if (auto ok = check_client_id(client_id); !ok) co_return ok;
    // Held until the function returns, across the file deletion, while the dirty lock is released
    // before the disk work starts.
    auto guard = co_await cache_lock_.write();
    cache_.erase(client_id);
    {
        auto dirty_guard = co_await dirty_lock_.write();
        dirty_.erase(client_id);
    }
    co_return co_await run_blocking([&] { return store_.delete_session_file(client_id); });
}

// client_id is a reference, so it must not point at the cache's own key, which the erase below
// destroys. Callers pass a string of their own that outlives the wait.
Task<void> FileBackend::remove_session_if(const std::string& client_id, std::optional<std::uint64_t> stamp) {
    auto guard = co_await cache_lock_.write();
    auto it = cache_.find(client_id);
    // With a stamp, the entry must still be the one the caller judged; a missing or newer entry
    // ends the call with success and nothing deleted. Without one, any cached entry ends it the
    // same way.
    if (stamp) {
        if (it == cache_.end() || it->second.stamp != *stamp) co_return Result<void>{};
        cache_.erase(it);
    } else if (it != cache_.end()) {
        co_return Result<void>{};
    }
    {
        auto dirty_guard = co_await dirty_lock_.write();
        dirty_.erase(client_id);
    }
    co_return co_await run_blocking([&] { return store_.delete_session_file(client_id); });
}

Task<void> FileBackend::flush() {
    std::vector<std::string> ids;
    {
        auto guard = co_await dirty_lock_.read();
        // A copy, so that the dirty lock is free during the file writes and the loop can erase
        // from the set while it walks the list.
        ids.assign(dirty_.begin(), dirty_.end());
    }
    if (ids.empty()) co_return Result<void>{};

    std::size_t failed = 0;
    // Keeps the entries in place while the pool writes them through a reference. Without it a
    // store or removal could change or free a session in the middle of its write.
    auto cache_guard = co_await cache_lock_.read();
    for (const std::string& id : ids) {
        auto it = cache_.find(id);
        // A session removed since the identifiers were copied has nothing to write; only its mark,
        // if there still is one, is cleared.
        if (it != cache_.end()) {
            const ClientSession& session = it->second.session;
            auto written = co_await run_blocking([&] { return store_.write_session(session); });
            if (!written) {
                QLOG_WARN(kFileBackendTarget, "failed to persist session " + id + ": " + written.error().to_string());
                ++failed;
                // Skips the erase below, so the mark stays and the next flush tries again. One bad
                // file does not stop the others.
                continue;
            }
        }
        auto guard = co_await dirty_lock_.write();
        dirty_.erase(id);
    }
    cache_guard.unlock();
    // With three dirty sessions and one failed write, two become clean and the error reads "failed
    // to persist 1 sessions".
    if (failed > 0) co_return fail(MqttError::io("failed to persist " + std::to_string(failed) + " sessions"));
    co_return Result<void>{};
}

Task<void> FileBackend::flush_session(std::string client_id) {
    // is_dirty releases the dirty lock before it returns. Keeping it while waiting for the cache
    // lock would reverse the lock order and could deadlock with flush.
    if (!co_await is_dirty(client_id)) co_return Result<void>{};
    auto cache_guard = co_await cache_lock_.read();
    if (auto it = cache_.find(client_id); it != cache_.end()) {
        const ClientSession& session = it->second.session;
        auto written = co_await run_blocking([&] { return store_.write_session_reported(session); });
        // Returns before the mark is cleared, so the session still waits for a later flush.
        if (!written) co_return written;
    }
    auto guard = co_await dirty_lock_.write();
    dirty_.erase(client_id);
    co_return Result<void>{};
}

// Touches neither the cache nor the dirty set, so get_session goes on answering from a cached
// entry after the file is gone.
Task<void> FileBackend::drop_session_file(std::string client_id) {
    co_return co_await run_blocking([&] { return store_.delete_session_file(client_id); });
}

// The answer holds only for the moment of the check, as the lock is released on return.
boost::asio::awaitable<bool> FileBackend::is_dirty(std::string client_id) {
    auto guard = co_await dirty_lock_.read();
    co_return dirty_.contains(client_id);
}

// ---- offline queues

Task<void> FileBackend::queue_message(QueuedMessage message) {
    co_return co_await run_blocking([&] { return store_.queue_message(message); });
}

Task<std::vector<QueuedMessage>> FileBackend::get_queued_messages(std::string client_id) {
    co_return co_await run_blocking([&] { return store_.get_queued_messages(client_id); });
}

Task<std::vector<std::pair<std::string, QueuedMessage>>> FileBackend::peek_queued_messages(std::string client_id,
                                                                                          std::size_t max) {
    co_return co_await run_blocking([&] { return store_.peek_queued_messages(client_id, max); });
}

Task<void> FileBackend::remove_queued_files(std::string client_id, std::vector<std::string> names) {
    co_return co_await run_blocking([&] { return store_.remove_queued_files(client_id, names); });
}

Task<std::vector<QueuedMessage>> FileBackend::take_queued_messages(std::string client_id, std::size_t max) {
    co_return co_await run_blocking([&] { return store_.take_queued_messages(client_id, max); });
}

Task<void> FileBackend::remove_queued_messages(std::string client_id) {
    co_return co_await run_blocking([&] { return store_.remove_queued_messages(client_id); });
}

// ---- in-flight messages

Task<void> FileBackend::store_inflight(InflightMessage message) {
    co_return co_await run_blocking([&] { return store_.store_inflight(message); });
}

Task<std::vector<InflightMessage>> FileBackend::get_inflight(std::string client_id) {
    co_return co_await run_blocking([&] { return store_.get_inflight(client_id); });
}

Task<void> FileBackend::remove_inflight(std::string client_id, std::uint16_t packet_id,
                                        InflightDirection direction) {
    co_return co_await run_blocking([&] { return store_.remove_inflight(client_id, packet_id, direction); });
}

Task<void> FileBackend::remove_all_inflight(std::string client_id) {
    co_return co_await run_blocking([&] { return store_.remove_all_inflight(client_id); });
}

// ---- file routines

Task<std::vector<Path>> FileBackend::list_files(Path dir, std::string extension) {
    // The storage:: prefix selects the free function; the bare name would find this member
    // instead.
    co_return co_await run_blocking([&] { return storage::list_files(dir, extension); });
}

Task<std::optional<RetainedMessage>> FileBackend::read_retained(Path path) {
    auto record = co_await run_blocking([&] { return read_json_file<RetainedMessage>(path); });
    // Tested twice because the read can fail or can find no file; only an actual record has an
    // expiry to restore.
    if (record && *record) (*record)->restore_expiry();
    co_return record;
}

// ---- expiry clean-up

Task<std::uint64_t> FileBackend::cleanup_expired() {
    // The cache decides the expiry of the sessions it holds (a connected
    // client's never expires); the file walk decides the others'.
    std::unordered_set<std::string> cached;
    // Identifiers are copied with their stamps because each removal needs the cache's write lock
    // and erases from the map being walked here.
    std::vector<std::pair<std::string, std::uint64_t>> expired;
    {
        auto guard = co_await cache_lock_.read();
        const SystemTime now = store_.now();
        for (const auto& [id, entry] : cache_) {
            cached.insert(id);
            if (entry.session.is_expired(now)) expired.emplace_back(id, entry.stamp);
        }
    }
    std::uint64_t removed = 0;
    for (const auto& [id, stamp] : expired) {
        // A failure is logged and not counted, and the remaining sessions are still tried. An
        // entry stored again since the walk has another stamp and is kept.
        if (auto r = co_await remove_session_if(id, stamp); !r)
            QLOG_WARN(kFileBackendTarget, "Failed to remove expired session: " + r.error().text());
        else
            ++removed;
    }
    // The walk passes over every identifier seen in the cache above, including those just removed,
    // so no session is judged by both passes.
    auto walked = co_await run_blocking([&] {
        return store_.cleanup_expired([&](std::string_view id) { return cached.contains(std::string(id)); });
    });
    if (!walked) co_return walked;
    // Adds both passes: two sessions from the cache and three from the walk give 5. If the walk
    // fails, its error is returned instead of a count, though the removals from the cache stand.
    co_return *walked + removed;
}

}  // namespace quenlo::broker::storage
