/*
 * Keeps each client's offline queue as a folder of message files, with an in-memory index of their
 * names and sizes that gives the order and enforces the bounds. Queueing writes the file first and
 * then enters it in the index, dropping the oldest entries if a bound is passed. Taking and
 * peeking walk the index in windows and read only the files named there, while the full read lists
 * the folder itself. The index and the byte total over all clients change only under index_mutex_,
 * and record files are read, written and deleted outside it. Whoever deletes files must then have
 * the index forget them, or the bounds count bytes that are gone.
 */
#include <algorithm>
#include <charconv>

#include "broker/storage/file_store.hpp"
#include "broker/storage/log_target.hpp"
#include "broker/storage/record_files.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

namespace {

// "<millis>_<seq>.json" -> (millis, seq, name); a foreign name sorts first.
std::tuple<std::uint64_t, std::uint64_t, std::string> queue_key(const Path& path) {
    // For example "1700000000000_12.json" gives (1700000000000, 12, name), while "abc.json" gives
    // (0, 0, name). Numbers are compared as numbers, so sequence 9 comes before 10, which plain
    // name order would reverse. The name as last part keeps the keys of foreign files distinct.
    std::string name = path.filename().string();
    std::string_view stem(name);
    stem = stem.substr(0, stem.rfind('.'));
    auto sep = stem.find('_');
    std::uint64_t millis = 0, seq = 0;
    if (sep != std::string_view::npos) {
        auto a = std::from_chars(stem.data(), stem.data() + sep, millis);
        auto b = std::from_chars(stem.data() + sep + 1, stem.data() + stem.size(), seq);
        // Both numbers must fill their part of the name completely: in "12x_3.json" parsing stops
        // at the "x", so the whole name counts as foreign and gets 0 for both.
        if (a.ec != std::errc{} || b.ec != std::errc{} || a.ptr != stem.data() + sep ||
            b.ptr != stem.data() + stem.size())
            millis = seq = 0;
    }
    return {millis, seq, std::move(name)};
}

// The size of a queue file, as the byte bounds count it (0 when it is gone).
std::size_t file_bytes(const Path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

// The folder is listed without the lock held, so other threads may queue or take meanwhile; the
// result is therefore merged into the entry instead of replacing it. A missing folder returns
// success without marking anything as listed, so a later call looks again.
Result<void> FileStore::index_loaded(std::string_view client_id, const Path& dir) {
    {
        std::lock_guard lock(index_mutex_);
        auto it = queue_index_.find(std::string(client_id));
        if (it != queue_index_.end() && it->second.listed) return {};
    }
    if (!path_exists(dir)) return {};
    auto listed = list_files(dir, "json");
    if (!listed) return fail(listed.error());
    std::map<QueueKey, std::size_t> files;
    for (const auto& p : *listed) files.emplace(queue_key(p), file_bytes(p));
    // Names written from now on must sort after those of an earlier run that
    // fell in the same second.
    std::uint64_t next = 0;
    for (const auto& [key, bytes] : files) next = std::max(next, std::get<1>(key) + 1);
    // Raises the shared counter to at least next and never lowers it: with files ending in _4 and
    // _9, next is 10, and a counter already at 15 stays there. A failed exchange reloads current,
    // so the loop ends as soon as another thread has raised it far enough.
    std::uint64_t current = queue_sequence_.load();
    while (current < next && !queue_sequence_.compare_exchange_weak(current, next)) {
    }
    std::lock_guard lock(index_mutex_);
    auto it = queue_index_.find(std::string(client_id));
    if (it == queue_index_.end()) {
        if (files.empty()) return {};  // no entry for a client without a queue
        it = queue_index_.try_emplace(std::string(client_id)).first;
    }
    // Names listed here that a take deleted meanwhile come back into the
    // index; the take that meets them forgets them again.
    for (auto& [key, bytes] : files)
        if (it->second.files.emplace(key, bytes).second) {
            // Bytes are added only for names that were new to the entry; one that queue_message
            // entered meanwhile has already been counted.
            it->second.bytes += bytes;
            queued_bytes_ += bytes;
        }
    it->second.listed = true;
    return {};
}

// Names the index does not hold are skipped, so reporting a file twice does not subtract its size
// twice.
void FileStore::index_forget(std::string_view client_id, const std::vector<Path>& removed) {
    std::lock_guard lock(index_mutex_);
    auto it = queue_index_.find(std::string(client_id));
    if (it == queue_index_.end()) return;
    for (const auto& p : removed) {
        auto file = it->second.files.find(queue_key(p));
        if (file == it->second.files.end()) continue;
        // Subtracts the size recorded on entry, since the file is usually gone by now and could
        // not be measured; this keeps both totals equal to the sum of the recorded sizes.
        it->second.bytes -= file->second;
        queued_bytes_ -= file->second;
        it->second.files.erase(file);
    }
    // Erasing the emptied entry also discards its listed and overflow_warned flags, so the next
    // use lists the folder again.
    if (it->second.files.empty()) queue_index_.erase(it);
}

// Success means that the file was written, not that the message is still queued: when all queues
// together are full, the new message itself can be among those dropped.
Result<void> FileStore::queue_message(const QueuedMessage& message) {
    const std::string& id = message.client_id;
    if (auto ok = check_client_id(id); !ok) return ok;
    Path dir = layout_.queues_dir / id;
    if (auto ec = create_private_dirs(dir))
        return write_failures_.note(
            dir, fail(with_errno_of(
                     MqttError::configuration("Failed to create queue dir for " + id + ": " + error_text(ec)), ec)));
    (void)index_loaded(id, dir);  // unlisted, the bound counts only what this run queued

    const std::uint64_t millis = message.queued_at_secs * 1000;  // wraps like the stored form
    Path path;
    do {
        path = dir / (std::to_string(millis) + "_" + std::to_string(queue_sequence_.fetch_add(1)) + ".json");
    } while (path_exists(path));  // never overwrite an unread file of an earlier run

    QLOG_DEBUG(kFileBackendTarget, "Queuing message for client: " + id);
    // The index is touched only after the write succeeded, so a failed write leaves no name or
    // bytes behind in it.
    if (auto written = write_failures_.note(path, write_json_atomic(path, message)); !written) return written;

    const std::size_t n = file_bytes(path);
    std::vector<Path> dropped;
    {
        std::lock_guard lock(index_mutex_);
        ClientQueueIndex& index = queue_index_[id];
        const QueueBytes& most = max_queued_bytes_;
        // Tested before the new file is added. With a limit of 3 messages, a client staying at 3
        // drops one per new message without a further WARN; once a take brings it down to 2, the
        // next message fits and clears the flag.
        if (index.files.size() < max_queued_ && index.bytes + n <= most.per_client && queued_bytes_ + n <= most.total)
            index.overflow_warned = false;  // a new episode may start
        if (index.files.emplace(queue_key(path), n).second) {
            index.bytes += n;
            queued_bytes_ += n;
        }
        // The oldest go first; the newest stays unless all queues together
        // are full without it.
        std::string full;
        // Only takes the entry out of the index and notes the path; the file is deleted after the
        // lock is released, so slow disk work does not hold up other clients. The first bound that
        // was passed is the one named in the WARN.
        auto drop_front = [&](std::string why) {
            const auto oldest = index.files.begin();
            dropped.push_back(dir / std::get<2>(oldest->first));
            index.bytes -= oldest->second;
            queued_bytes_ -= oldest->second;
            index.files.erase(oldest);
            if (full.empty()) full = std::move(why);
        };
        if (index.files.size() > max_queued_) drop_front(std::to_string(max_queued_) + " messages");
        // Stops at one file, so a single message larger than the client's bound is still kept.
        // With a bound of 100 bytes and files of 40, 50 and a new 30, the total of 120 drops the
        // 40 and leaves 80.
        while (index.files.size() > 1 && index.bytes > most.per_client)
            drop_front(std::to_string(most.per_client) + " bytes");
        // Only this client's files are dropped, whoever filled the space. If the others hold 95 of
        // 100 bytes and this client's only file is a new one of 10, the sum of 105 drops that file
        // and empties the queue.
        while (!index.files.empty() && queued_bytes_ > most.total)
            drop_front(std::to_string(most.total) + " bytes in all queues");
        if (!full.empty() && !index.overflow_warned) {
            index.overflow_warned = true;
            QLOG_WARN(kFileBackendTarget,
                      "Offline queue of client " + id + " is full (" + full + "): dropping the oldest messages");
        }
        // The reference index dangles after this erase, so nothing below may use it.
        if (index.files.empty()) queue_index_.erase(id);
    }
    for (const auto& p : dropped)
        if (auto rec = remove_file(p))
            QLOG_WARN(kFileBackendTarget, "Failed to remove dropped queued message: " + error_text(rec));
    return {};
}

// Reads the whole folder without the index. One unreadable file fails the load, while a file that
// vanished since the listing is skipped.
Result<std::vector<std::pair<Path, QueuedMessage>>> FileStore::load_queue(const Path& dir) {
    std::vector<std::pair<Path, QueuedMessage>> out;
    if (!path_exists(dir)) return out;
    auto files = list_files(dir, "json");
    if (!files) return fail(files.error());
    // The directory lists in no particular order; the names carry the queue's.
    std::vector<QueueKey> ordered;
    ordered.reserve(files->size());
    for (const Path& path : *files) ordered.push_back(queue_key(path));
    std::sort(ordered.begin(), ordered.end());
    for (const QueueKey& key : ordered) {
        const Path path = dir / std::get<2>(key);
        auto record = read_json_file<QueuedMessage>(path);
        if (!record) return fail(record.error());
        if (!*record) continue;
        (*record)->restore_expiry();
        out.emplace_back(path, std::move(**record));
    }
    return out;
}

namespace {

// The stable sort keeps the file name order, and so the sequence, among messages queued in the
// same second.
std::vector<QueuedMessage> oldest_first(std::vector<QueuedMessage> messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const QueuedMessage& a, const QueuedMessage& b) { return a.queued_at_secs < b.queued_at_secs; });
    return messages;
}

}  // namespace

// Leaves the unexpired messages in the queue, so a second call returns them again. Expiry is
// judged against one reading of the clock for the whole call.
Result<std::vector<QueuedMessage>> FileStore::get_queued_messages(std::string_view client_id) {
    if (auto ok = check_client_id(client_id); !ok) return fail(ok.error());
    auto loaded = load_queue(layout_.queues_dir / std::string(client_id));
    if (!loaded) return fail(loaded.error());
    std::vector<QueuedMessage> live;
    std::vector<Path> removed;
    const SystemTime now = now_();
    for (auto& [path, message] : *loaded) {
        if (message.is_expired(now)) {
            if (auto ec = remove_file(path))
                QLOG_WARN(kFileBackendTarget, "Failed to remove expired queued message: " + error_text(ec));
            else
                removed.push_back(path);
            continue;
        }
        live.push_back(std::move(message));
    }
    index_forget(client_id, removed);
    return oldest_first(std::move(live));
}

// Copies the names under the lock so that the files can be read without it. The search for the
// first key beyond `after` works even when that key has been erased in the meantime.
std::vector<FileStore::QueueKey> FileStore::index_window(std::string_view client_id,
                                                         const std::optional<QueueKey>& after, std::size_t count) {
    std::vector<QueueKey> out;
    std::lock_guard lock(index_mutex_);
    auto it = queue_index_.find(std::string(client_id));
    if (it == queue_index_.end()) return out;
    const auto& files = it->second.files;
    for (auto key = after ? files.upper_bound(*after) : files.begin(); key != files.end() && out.size() < count; ++key)
        out.push_back(key->first);
    return out;
}

Result<std::optional<std::vector<std::pair<Path, QueuedMessage>>>> FileStore::read_index_window(
    std::string_view client_id, const Path& dir, std::optional<QueueKey>& after, std::size_t count,
    std::vector<Path>& forgotten) {
    const std::vector<QueueKey> window = index_window(client_id, after, count);
    // Nothing at all means that the index has no further names. An empty list means that this
    // window's files had all vanished, and the caller should go on to the next.
    if (window.empty()) return std::nullopt;
    // Moved on before any file is read, so a window full of vanished files is not visited again
    // and the caller's loop always advances.
    after = window.back();
    std::vector<std::pair<Path, QueuedMessage>> read;
    for (const QueueKey& key : window) {
        Path path = dir / std::get<2>(key);
        auto record = read_json_file<QueuedMessage>(path);
        if (!record) return fail(record.error());
        if (!*record) {  // taken or removed by someone else
            forgotten.push_back(std::move(path));
            continue;
        }
        (*record)->restore_expiry();
        read.emplace_back(std::move(path), std::move(**record));
    }
    return read;
}

// Files are deleted before their messages are returned, so a message lost by the caller cannot be
// read again; peek_queued_messages with remove_queued_files serves callers that need the file to
// stay until later.
Result<std::vector<QueuedMessage>> FileStore::take_queued_messages(std::string_view client_id, std::size_t max) {
    if (auto ok = check_client_id(client_id); !ok) return fail(ok.error());
    const Path dir = layout_.queues_dir / std::string(client_id);
    if (auto listed = index_loaded(client_id, dir); !listed) return fail(listed.error());
    const SystemTime now = now_();
    std::vector<QueuedMessage> taken;
    std::vector<Path> forgotten;  // deleted here, or gone before
    std::optional<QueueKey> after;
    // Each round reads the next files of the index until it holds the
    // unexpired messages still wanted, then deletes what it read. A round
    // comes up short only when files vanish or cannot be deleted; the next
    // round goes on after them.
    while (taken.size() < max) {
        std::vector<std::pair<Path, QueuedMessage>> read;
        std::size_t live = 0;
        while (taken.size() + live < max) {
            // Asks only for what is still missing. With max 10 and 3 expired messages in the first
            // 10 files, live is 7 and the next window asks for 3 names.
            auto window = read_index_window(client_id, dir, after, max - taken.size() - live, forgotten);
            if (!window) {
                // What this take already deleted must still be handed out.
                index_forget(client_id, forgotten);
                // Messages read in this round have not been deleted yet, so they stay queued; only
                // those of earlier rounds are in taken.
                if (taken.empty()) return fail(window.error());
                return taken;
            }
            if (!*window) break;
            for (auto& entry : **window) {
                if (!entry.second.is_expired(now)) ++live;
                read.push_back(std::move(entry));
            }
        }
        // An empty round means the index had nothing more to offer, which also ends a take whose
        // max exceeds the queue's length.
        if (read.empty()) break;
        for (auto& [path, message] : read) {
            // Only files that were read are deleted: a message queued meanwhile
            // stays for the next take. A file that cannot be deleted stays
            // queued and is not handed out now, so it is never delivered twice.
            const std::error_code ec = unlink_file(path);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                QLOG_WARN(kFileBackendTarget, "Failed to remove taken queued message: " + error_text(ec));
                continue;
            }
            forgotten.push_back(std::move(path));
            // A file that another take deleted first is that take's message.
            if (!ec && !message.is_expired(now)) taken.push_back(std::move(message));
        }
    }
    // One call for all rounds suffices, because `after` already keeps later rounds from meeting
    // the deleted names again.
    index_forget(client_id, forgotten);
    return taken;
}

// Each call starts at the front of the index, so the same messages come back until
// remove_queued_files deletes them by the names returned here.
Result<std::vector<std::pair<std::string, QueuedMessage>>> FileStore::peek_queued_messages(std::string_view client_id,
                                                                                           std::size_t max) {
    if (auto ok = check_client_id(client_id); !ok) return fail(ok.error());
    const Path dir = layout_.queues_dir / std::string(client_id);
    if (auto listed = index_loaded(client_id, dir); !listed) return fail(listed.error());
    const SystemTime now = now_();
    std::vector<std::pair<std::string, QueuedMessage>> out;
    std::vector<Path> forgotten;  // expired and deleted, or gone before
    std::optional<QueueKey> after;
    while (out.size() < max) {
        auto window = read_index_window(client_id, dir, after, max - out.size(), forgotten);
        if (!window) {
            index_forget(client_id, forgotten);
            // Messages read before the unreadable file are still returned; the error surfaces once
            // that file is met with nothing before it to return.
            if (out.empty()) return fail(window.error());
            return out;
        }
        if (!*window) break;
        for (auto& [path, message] : **window) {
            if (message.is_expired(now)) {
                const std::error_code ec = unlink_file(path);
                if (ec && ec != std::errc::no_such_file_or_directory)
                    QLOG_WARN(kFileBackendTarget, "Failed to remove expired queued message: " + error_text(ec));
                else
                    forgotten.push_back(path);
                continue;
            }
            out.emplace_back(path.filename().string(), std::move(message));
        }
    }
    index_forget(client_id, forgotten);
    return out;
}

// Goes through all names even when one fails, and returns the first failure. The files that did go
// are forgotten by the index in either case.
Result<void> FileStore::remove_queued_files(std::string_view client_id, const std::vector<std::string>& names) {
    if (auto ok = check_client_id(client_id); !ok) return ok;
    const Path dir = layout_.queues_dir / std::string(client_id);
    std::vector<Path> removed;
    Result<void> outcome;
    for (const std::string& name : names) {
        // A name is one of the queue's own files, never a path.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
        Path path = dir / name;
        const std::error_code ec = unlink_file(path);
        // A file already gone counts as removed, so that its name leaves the index too.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            if (outcome) outcome = fail(MqttError::io("Failed to remove queued message: " + error_text(ec)));
            continue;
        }
        removed.push_back(std::move(path));
    }
    index_forget(client_id, removed);
    return outcome;
}

// Removes the folder first and the index entry only after that succeeded, so a failed removal
// leaves the remaining files counted.
Result<void> FileStore::remove_queued_messages(std::string_view client_id) {
    if (auto ok = check_client_id(client_id); !ok) return ok;
    Path dir = layout_.queues_dir / std::string(client_id);
    if (!path_exists(dir)) return {};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
        return fail(MqttError::io("Failed to remove queue dir for " + std::string(client_id) + ": " + error_text(ec)));
    {
        std::lock_guard lock(index_mutex_);
        if (auto it = queue_index_.find(std::string(client_id)); it != queue_index_.end()) {
            // The client's whole byte count comes off the shared total at once, which frees room
            // for the other clients' queues.
            queued_bytes_ -= it->second.bytes;
            queue_index_.erase(it);
        }
    }
    QLOG_DEBUG(kFileBackendTarget, "Removed all queued messages for client: " + std::string(client_id));
    return {};
}

}  // namespace quenlo::broker::storage
