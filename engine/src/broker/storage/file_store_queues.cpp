#include <algorithm>
#include <charconv>

#include "broker/storage/file_store.hpp"
#include "broker/storage/record_files.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

namespace {

constexpr std::string_view kTarget = "quenlo::broker::storage::file_backend";

// "<millis>_<seq>.json" -> (millis, seq, name); a foreign name sorts first.
std::tuple<std::uint64_t, std::uint64_t, std::string> queue_key(const Path& path) {
    std::string name = path.filename().string();
    std::string_view stem(name);
    stem = stem.substr(0, stem.rfind('.'));
    auto sep = stem.find('_');
    std::uint64_t millis = 0, seq = 0;
    if (sep != std::string_view::npos) {
        auto a = std::from_chars(stem.data(), stem.data() + sep, millis);
        auto b = std::from_chars(stem.data() + sep + 1, stem.data() + stem.size(), seq);
        if (a.ec != std::errc{} || b.ec != std::errc{} || a.ptr != stem.data() + sep ||
            b.ptr != stem.data() + stem.size())
            millis = seq = 0;
    }
    return {millis, seq, std::move(name)};
}

}  // namespace

void FileStore::index_loaded(std::string_view client_id, const Path& dir) {
    {
        std::lock_guard lock(index_mutex_);
        if (queue_index_.contains(std::string(client_id))) return;
    }
    std::set<QueueKey> files;
    if (auto listed = list_files(dir, "json"))
        for (const auto& p : *listed) files.insert(queue_key(p));
    // Names written from now on must sort after those of an earlier run that
    // fell in the same second.
    std::uint64_t next = 0;
    for (const auto& key : files) next = std::max(next, std::get<1>(key) + 1);
    std::uint64_t current = queue_sequence_.load();
    while (current < next && !queue_sequence_.compare_exchange_weak(current, next)) {
    }
    std::lock_guard lock(index_mutex_);
    auto [it, inserted] = queue_index_.try_emplace(std::string(client_id));
    it->second.files.merge(files);
}

void FileStore::index_forget(std::string_view client_id, const std::vector<Path>& removed) {
    std::lock_guard lock(index_mutex_);
    auto it = queue_index_.find(std::string(client_id));
    if (it == queue_index_.end()) return;
    for (const auto& p : removed) it->second.files.erase(queue_key(p));
    if (it->second.files.empty()) queue_index_.erase(it);
}

Result<void> FileStore::queue_message(const QueuedMessage& message) {
    const std::string& id = message.client_id;
    if (auto ok = check_client_id(id); !ok) return ok;
    Path dir = layout_.queues_dir / id;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(MqttError::configuration("Failed to create queue dir for " + id + ": " + error_text(ec)));
    index_loaded(id, dir);

    const std::uint64_t millis = message.queued_at_secs * 1000;  // wraps like the stored form
    Path path;
    do {
        path = dir / (std::to_string(millis) + "_" + std::to_string(queue_sequence_.fetch_add(1)) + ".json");
    } while (path_exists(path));  // never overwrite an unread file of an earlier run

    QLOG_DEBUG(kTarget, "Queuing message for client: " + id);
    if (auto written = write_json_atomic(path, message); !written) return written;

    std::vector<Path> dropped;
    {
        std::lock_guard lock(index_mutex_);
        ClientQueueIndex& index = queue_index_[id];
        if (index.files.size() < max_queued_) index.overflow_warned = false;
        index.files.insert(queue_key(path));
        while (index.files.size() > max_queued_) {
            dropped.push_back(dir / std::get<2>(*index.files.begin()));
            index.files.erase(index.files.begin());
        }
        if (!dropped.empty() && !index.overflow_warned) {
            index.overflow_warned = true;
            QLOG_WARN(kTarget, "Offline queue of client " + id + " is full (" + std::to_string(max_queued_) +
                                   " messages): dropping the oldest messages");
        }
    }
    for (const auto& p : dropped)
        if (auto rec = remove_file(p))
            QLOG_WARN(kTarget, "Failed to remove dropped queued message: " + error_text(rec));
    return {};
}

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

std::vector<QueuedMessage> oldest_first(std::vector<QueuedMessage> messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const QueuedMessage& a, const QueuedMessage& b) { return a.queued_at_secs < b.queued_at_secs; });
    return messages;
}

}  // namespace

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
                QLOG_WARN(kTarget, "Failed to remove expired queued message: " + error_text(ec));
            else
                removed.push_back(path);
            continue;
        }
        live.push_back(std::move(message));
    }
    index_forget(client_id, removed);
    return oldest_first(std::move(live));
}

Result<std::vector<QueuedMessage>> FileStore::take_queued_messages(std::string_view client_id, std::size_t max) {
    if (auto ok = check_client_id(client_id); !ok) return fail(ok.error());
    auto loaded = load_queue(layout_.queues_dir / std::string(client_id));
    if (!loaded) return fail(loaded.error());
    std::stable_sort(loaded->begin(), loaded->end(), [](const auto& a, const auto& b) {
        return a.second.queued_at_secs < b.second.queued_at_secs;
    });
    std::vector<QueuedMessage> taken;
    std::vector<Path> removed;
    const SystemTime now = now_();
    for (auto& [path, message] : *loaded) {
        if (taken.size() >= max) break;
        // Only files that were read are deleted: a message queued meanwhile
        // stays for the next take. A file that cannot be deleted stays queued
        // and is not handed out now, so it is never delivered twice.
        if (auto ec = unlink_file(path)) {
            if (ec != std::errc::no_such_file_or_directory)  // else another take got it first
                QLOG_WARN(kTarget, "Failed to remove taken queued message: " + error_text(ec));
            continue;
        }
        removed.push_back(path);
        if (!message.is_expired(now)) taken.push_back(std::move(message));
    }
    index_forget(client_id, removed);
    return taken;
}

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
        queue_index_.erase(std::string(client_id));
    }
    QLOG_DEBUG(kTarget, "Removed all queued messages for client: " + std::string(client_id));
    return {};
}

}  // namespace quenlo::broker::storage
