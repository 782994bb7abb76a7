/*
 * Stores and looks up retained messages, sessions, offline queues and in-flight records in locked
 * maps, measuring expiry with the clock given to the constructor. The plain lookups skip expired
 * records and leave them for cleanup_expired(), while get_session() and take_queued_messages()
 * also remove those they meet. The queue methods share two byte counts, one per client and one for
 * all queues, which must stay in step with the messages under the queue lock. Changes to the
 * retained map mark an attached snapshot while the retained lock is still held.
 */
#include "broker/storage/memory_backend.hpp"

#include "broker/storage/log_target.hpp"
#include "broker/storage/retained_snapshot.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

// Gives the same number when a message is queued and when it leaves, which keeps the byte counts
// balanced as long as a queued message is not altered. A 300-byte payload with a one-letter topic,
// a two-letter client id and no properties counts 303.
std::size_t queued_bytes(const QueuedMessage& m) {
    std::size_t n = m.topic.size() + m.payload.size() + m.client_id.size();
    for (const auto& [name, value] : m.user_properties) n += name.size() + value.size();
    if (m.content_type) n += m.content_type->size();
    if (m.response_topic) n += m.response_topic->size();
    if (m.correlation_data) n += m.correlation_data->size();
    return n;
}

MemoryBackend::MemoryBackend(NowFn now, std::size_t max_queued, QueueBytes bytes)
    : now_(std::move(now)),
      max_queued_(max_queued),
      max_queued_bytes_(bytes),
      retained_(std::make_shared<RetainedStore>()),
      sessions_(std::make_shared<SessionStore>()),
      queued_(std::make_shared<QueueStore>()),
      inflight_(std::make_shared<InflightStore>()) {}

// ---- retained messages

void MemoryBackend::store_retained(std::string_view topic, RetainedMessage message) {
    std::unique_lock lock(retained_->mutex);
    // A new shared record replaces the old one instead of changing it, so a reader that still
    // holds the old pointer keeps an unchanged message.
    retained_->map.insert_or_assign(std::string(topic), std::make_shared<const RetainedMessage>(std::move(message)));
    if (snapshot_) snapshot_->mark_dirty();
    QLOG_DEBUG(kMemoryBackendTarget, "Stored retained message for topic: " + std::string(topic));
}

void MemoryBackend::remove_retained(std::string_view topic) {
    std::unique_lock lock(retained_->mutex);
    bool removed = retained_->map.erase(std::string(topic)) > 0;
    if (removed && snapshot_) snapshot_->mark_dirty();
    QLOG_DEBUG(kMemoryBackendTarget, "Removed retained message for topic: " + std::string(topic));
}

void MemoryBackend::replace_retained(RetainedMap messages) {
    std::unique_lock lock(retained_->mutex);
    retained_->map.swap(messages);
    if (snapshot_) snapshot_->mark_dirty();
    lock.unlock();
    // The set replaced goes here, outside the lock.
    messages.clear();
}

std::vector<RetainedPair> MemoryBackend::get_retained_messages(std::string_view filter) const {
    std::vector<RetainedPair> out;
    std::shared_lock lock(retained_->mutex);
    const SystemTime now = now_();
    for (const auto& [topic, message] : retained_->map) {
        if (!codec::topic_matches_filter(topic, filter) || message->is_expired(now)) continue;
        out.emplace_back(topic, *message);
    }
    return out;
}

// ---- sessions

void MemoryBackend::store_session(ClientSession session) {
    store_session(std::make_shared<const ClientSession>(std::move(session)));
}

void MemoryBackend::store_session(std::shared_ptr<const ClientSession> session) {
    QLOG_DEBUG(kMemoryBackendTarget, "Stored session for client: " + session->client_id);
    SessionShard& shard = sessions_->of(session->client_id);
    std::lock_guard lock(shard.mutex);
    // A key views its own entry's client id, so a replaced entry goes with its key.
    if (auto it = shard.map.find(session->client_id); it != shard.map.end()) shard.map.erase(it);
    // The view points into the record, not into the pointer, so it stays valid when `session` is
    // moved into the entry.
    const std::string_view key = session->client_id;
    shard.map.emplace(key, SessionEntry{std::move(session), ++shard.next_stamp});
}

std::optional<ClientSession> MemoryBackend::get_session(std::string_view client_id) {
    SessionShard& shard = sessions_->of(client_id);
    std::optional<SessionEntry> copy;
    {
        std::lock_guard lock(shard.mutex);
        auto it = shard.map.find(client_id);
        if (it == shard.map.end()) return std::nullopt;
        // Copies the shared pointer and the stamp, so the record stays alive while expiry is
        // checked and the session is copied outside the lock.
        copy = it->second;
    }
    if (!copy->session->is_expired(now_())) return *copy->session;
    // Expired: remove it, but only if no other task stored a new session for
    // the client since the copy was taken.
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(client_id);
    // If the entry read had stamp 4 and another thread has stored a session since, the stamp is
    // now 5 or higher and the new session stays. This call still returns nothing.
    if (it != shard.map.end() && it->second.stamp == copy->stamp) {
        shard.map.erase(it);
        QLOG_DEBUG(kMemoryBackendTarget, "Removed session for client: " + std::string(client_id));
    }
    return std::nullopt;
}

void MemoryBackend::remove_session(std::string_view client_id) {
    SessionShard& shard = sessions_->of(client_id);
    std::lock_guard lock(shard.mutex);
    shard.map.erase(client_id);
    QLOG_DEBUG(kMemoryBackendTarget, "Removed session for client: " + std::string(client_id));
}

// ---- offline queues

void MemoryBackend::queue_message(QueuedMessage message) {
    std::lock_guard lock(queued_->mutex);
    std::string id = message.client_id;
    ClientQueue& queue = queued_->map[id];
    const std::size_t n = queued_bytes(message);
    const QueueBytes& most = max_queued_bytes_;
    // A message that fits all three bounds without a drop arms the warning again, so a queue that
    // stays full does not warn for each message.
    if (queue.messages.size() < max_queued_ && queue.bytes + n <= most.per_client && queued_->bytes + n <= most.total)
        queue.overflow_warned = false;  // a new episode may start
    queue.messages.push_back(std::move(message));
    queue.bytes += n;
    queued_->bytes += n;
    // The oldest go first; the newest stays unless all queues together are
    // full without it.
    std::string full;
    auto drop_front = [&](std::string why) {
        // Uncounted before the pop, since forget_front() measures the message at the front. `full`
        // keeps the first bound that was hit, for the log line.
        queued_->forget_front(queue);
        queue.messages.pop_front();
        if (full.empty()) full = std::move(why);
    };
    // One drop is enough here, because the count was within the bound before this call added one
    // message.
    if (queue.messages.size() > max_queued_) drop_front(std::to_string(max_queued_) + " messages");
    // At least one message stays, so a single one larger than the per-client bound is still
    // queued. With a bound of 1000, four messages of 303 bytes make 1212, and dropping one leaves
    // 909.
    while (queue.messages.size() > 1 && queue.bytes > most.per_client)
        drop_front(std::to_string(most.per_client) + " bytes");
    // Only this client's queue is shortened, even when other clients hold most of the bytes, and
    // it may end up empty.
    while (!queue.messages.empty() && queued_->bytes > most.total)
        drop_front(std::to_string(most.total) + " bytes in all queues");
    if (!full.empty() && !queue.overflow_warned) {
        queue.overflow_warned = true;
        QLOG_WARN(kMemoryBackendTarget,
                  "Offline queue of client " + id + " is full (" + full + "): dropping the oldest messages");
    }
    // `queue` refers to nothing once the entry is erased, and `message` has been moved from, so
    // `id` is a copy of its own.
    if (queue.messages.empty()) {
        queued_->map.erase(id);
        return;
    }
    QLOG_DEBUG(kMemoryBackendTarget, "Queued message for client: " + id);
}

std::vector<QueuedMessage> MemoryBackend::get_queued_messages(std::string_view client_id) const {
    std::vector<QueuedMessage> out;
    std::lock_guard lock(queued_->mutex);
    auto it = queued_->map.find(std::string(client_id));
    if (it == queued_->map.end()) return out;
    const SystemTime now = now_();
    for (const auto& m : it->second.messages)
        if (!m.is_expired(now)) out.push_back(m);
    return out;
}

std::vector<QueuedMessage> MemoryBackend::take_queued_messages(std::string_view client_id, std::size_t max) {
    std::vector<QueuedMessage> out;
    const SystemTime now = now_();
    std::lock_guard lock(queued_->mutex);
    auto it = queued_->map.find(std::string(client_id));
    if (it == queued_->map.end()) return out;
    std::deque<QueuedMessage>& queue = it->second.messages;
    // Taken from the front: a client with a long backlog takes it window by
    // window, each costing only what it takes.
    out.reserve(std::min(max, queue.size()));
    while (out.size() < max && !queue.empty()) {
        // The byte count and the expiry check read the message, so both come before it is moved
        // out. Expired messages are dropped without counting towards `max`: with max 2 and a queue
        // of a, expired b, c, d, the result is a and c, and d stays.
        queued_->forget_front(it->second);
        if (!queue.front().is_expired(now)) out.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    // Erasing the entry also forgets overflow_warned, so the next overflow warns again.
    if (queue.empty()) queued_->map.erase(it);
    return out;
}

std::size_t MemoryBackend::queued_bytes_in_all() const {
    std::lock_guard lock(queued_->mutex);
    return queued_->bytes;
}

void MemoryBackend::remove_queued_messages(std::string_view client_id) {
    std::lock_guard lock(queued_->mutex);
    if (auto it = queued_->map.find(std::string(client_id)); it != queued_->map.end()) {
        queued_->forget_all(it->second);
        queued_->map.erase(it);
    }
    QLOG_DEBUG(kMemoryBackendTarget, "Removed all queued messages for client: " + std::string(client_id));
}

// ---- in-flight messages

void MemoryBackend::store_inflight(InflightMessage message) {
    InflightShard& shard = inflight_->of(message.client_id);
    std::lock_guard lock(shard.mutex);
    auto& inner = shard.map[message.client_id];
    // The key is built before the message is moved. A record with the same packet id and direction
    // is replaced, for example by one in a later phase.
    InflightKey key{message.packet_id, message.direction};
    inner.insert_or_assign(key, std::move(message));
}

std::vector<InflightMessage> MemoryBackend::get_inflight(std::string_view client_id) const {
    std::vector<InflightMessage> out;
    InflightShard& shard = inflight_->of(client_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(client_id);
    if (it == shard.map.end()) return out;
    const SystemTime now = now_();
    // The inner map is ordered by packet id and then Inbound before Outbound, so the result is not
    // in send_order.
    for (const auto& [key, m] : it->second)
        if (!m.is_expired(now)) out.push_back(m);
    return out;
}

void MemoryBackend::remove_inflight(std::string_view client_id, std::uint16_t packet_id,
                                    InflightDirection direction) {
    InflightShard& shard = inflight_->of(client_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(client_id);
    if (it == shard.map.end()) return;
    it->second.erase(InflightKey{packet_id, direction});
    if (it->second.empty()) shard.map.erase(it);
}

void MemoryBackend::remove_all_inflight(std::string_view client_id) {
    InflightShard& shard = inflight_->of(client_id);
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.map.find(client_id); it != shard.map.end()) shard.map.erase(it);
}

// ---- expiry clean-up

std::uint64_t MemoryBackend::cleanup_expired() {
    std::uint64_t count = 0;
    {
        // Each part takes its lock in its own scope and frees it before the next, so the sweep
        // does not see the four maps at one single moment.
        std::unique_lock lock(retained_->mutex);
        std::uint64_t removed = std::erase_if(retained_->map, [&](const auto& e) { return e.second->is_expired(now_()); });
        if (removed > 0 && snapshot_) snapshot_->mark_dirty();
        count += removed;
    }
    for (SessionShard& shard : *sessions_) {
        std::lock_guard lock(shard.mutex);
        count += std::erase_if(shard.map, [&](const auto& e) { return e.second.session->is_expired(now_()); });
    }
    {
        std::lock_guard lock(queued_->mutex);
        for (auto& [id, queue] : queued_->map) {
            // The predicate also adjusts the byte counts, which works because std::erase_if calls
            // it exactly once per message, before that message is overwritten.
            count += std::erase_if(queue.messages, [&](const QueuedMessage& m) {
                if (!m.is_expired(now_())) return false;
                const std::size_t n = queued_bytes(m);
                queue.bytes -= n;
                queued_->bytes -= n;
                return true;
            });
        }
        // Emptied queues go in a second pass, since erasing entries inside the loop above would
        // invalidate its iterator.
        std::erase_if(queued_->map, [](const auto& e) { return e.second.messages.empty(); });
    }
    for (InflightShard& shard : *inflight_) {
        std::lock_guard lock(shard.mutex);
        for (auto& [id, inner] : shard.map)
            count += std::erase_if(inner, [&](const auto& e) { return e.second.is_expired(now_()); });
        std::erase_if(shard.map, [](const auto& e) { return e.second.empty(); });
    }
    if (count > 0) QLOG_DEBUG(kMemoryBackendTarget, "Cleaned up " + std::to_string(count) + " expired storage entries");
    return count;
}

}  // namespace quenlo::broker::storage
