// The router's retained messages: the live set is the memory backend's map
// when the storage is the memory backend, otherwise the router's own map
// (filled from the file backend at start-up). "$SYS/" topics always live in
// the router's own map: they change every few seconds and are never written
// to storage.

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "broker/router/log_target.hpp"
#include "broker/router/message_router.hpp"
#include "broker/router/subscription_index.hpp"
#include "broker/storage/broker_storage.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::router {
namespace {

// The slash belongs to the prefix: "$SYS/x" is a system topic, while a bare "$SYS" or "$SYSTEM/x"
// is not and is stored like other topics.
bool is_sys_topic(std::string_view topic) { return topic.starts_with("$SYS/"); }
}  // namespace

// Null tells the caller to use retained_ under retained_mutex_. That is the answer for "$SYS/"
// topics, and for every topic when memory_ is null.
storage::MemoryBackend* MessageRouter::retained_backend(std::string_view topic) const {
    return is_sys_topic(topic) ? nullptr : memory_;
}

// An empty payload deletes the topic's message; anything else replaces it. The live map has
// changed by the time this returns. The result carries a RetainedWrite only for storage other than
// the memory backend, and the caller has to pass it on.
StorageWrites MessageRouter::update_retained(const codec::PublishPacket& publish) {
    StorageWrites out;
    std::string topic = publish.topic.str();
    storage::MemoryBackend* backend = retained_backend(topic);
    // Also true with the memory backend, so the branches below must test backend first; otherwise
    // a memory-held topic would produce a write as well.
    const bool persist = storage_ && !is_sys_topic(topic);

    if (publish.payload.empty()) {
        if (!backend) {
            std::unique_lock lock(retained_mutex_);
            retained_.erase(topic);
        }
        // Logged before the branches below, which may move topic away.
        QLOG_DEBUG(kTarget, fmt::format("Deleted retained message for topic: {}", topic));
        if (backend)
            backend->remove_retained(topic);
        else if (persist)
            out.retained = std::make_unique<RetainedWrite>(RetainedWrite{std::move(topic), std::nullopt});
        return out;
    }

    storage::RetainedMessage record = storage::RetainedMessage::from_publish(publish, wall_now_());
    if (!backend) {
        // The record is copied because the storage write below may still move the original.
        // Allocating before the lock keeps readers out only for the pointer swap.
        auto shared = std::make_shared<const storage::RetainedMessage>(record);
        std::unique_lock lock(retained_mutex_);
        retained_[topic] = std::move(shared);
    }
    QLOG_DEBUG(kTarget, fmt::format("Stored retained message for topic: {}", topic));
    if (backend)
        backend->store_retained(topic, std::move(record));
    else if (persist)
        out.retained = std::make_unique<RetainedWrite>(RetainedWrite{std::move(topic), std::move(record)});
    return out;
}

// Exact topic lookup without an expiry check, so an expired message still counts until it is
// deleted or replaced.
bool MessageRouter::has_retained(std::string_view topic) const {
    if (storage::MemoryBackend* backend = retained_backend(topic)) {
        const auto& store = *backend->retained();
        std::shared_lock lock(store.mutex);
        return store.map.contains(std::string(topic));
    }
    std::shared_lock lock(retained_mutex_);
    return retained_.contains(std::string(topic));
}

// Adds both maps, expired entries included. The locks are taken one after the other, never
// together, so under concurrent updates the sum need not match a single instant.
std::size_t MessageRouter::retained_count() const {
    std::size_t n = 0;
    {
        std::shared_lock lock(retained_mutex_);
        n = retained_.size();
    }
    if (memory_) {
        const auto& store = *memory_->retained();
        std::shared_lock lock(store.mutex);
        n += store.map.size();
    }
    return n;
}

// Returns shared pointers, so no payload is copied under a lock and a record stays valid after its
// topic is replaced or deleted. Expired records are skipped but left in the map.
std::vector<std::shared_ptr<const storage::RetainedMessage>> MessageRouter::retained_records(
    std::string_view filter) const {
    const storage::SystemTime now = wall_now_();
    std::vector<std::shared_ptr<const storage::RetainedMessage>> found;
    const bool wildcard = is_wildcard_filter(filter);
    // "#" takes every topic that does not begin with "$" [MQTT-4.7.2-1]: no
    // level-by-level match for each of what may be a very large store.
    const bool everything = filter == "#";
    // Runs once per map, and the caller must hold that map's lock.
    auto collect = [&](const auto& map) {
        // A filter without wildcards can name only one topic, so a single lookup replaces the
        // scan.
        if (!wildcard) {
            const auto it = map.find(std::string(filter));
            if (it != map.end() && !it->second->is_expired(now)) found.push_back(it->second);
            return;
        }
        if (everything) found.reserve(found.size() + map.size());
        for (const auto& [topic, message] : map) {
            // The empty check comes first because front() on an empty string is undefined.
            const bool matches =
                everything ? topic.empty() || topic.front() != '$' : codec::topic_matches_filter(topic, filter);
            if (matches && !message->is_expired(now)) found.push_back(message);
        }
    };
    {
        std::shared_lock lock(retained_mutex_);
        collect(retained_);
    }
    if (memory_) {
        const auto& store = *memory_->retained();
        std::shared_lock lock(store.mutex);
        collect(store.map);
    }
    return found;
}

std::vector<codec::PublishPacket> MessageRouter::retained_matching(std::string_view filter) const {
    const storage::SystemTime now = wall_now_();
    // Collected under the locks, converted after: the conversion copies payloads.
    const auto found = retained_records(filter);
    std::vector<codec::PublishPacket> out;
    out.reserve(found.size());
    for (const auto& message : found) out.push_back(message->to_publish(now));
    return out;
}

// Fills only the router's own map and produces no storage writes. When a topic occurs twice, the
// later message wins.
void MessageRouter::load_retained(std::vector<storage::RetainedMessage> messages) {
    std::unique_lock lock(retained_mutex_);
    for (storage::RetainedMessage& m : messages) {
        // An expiry that is already set is kept. This has to happen before the record becomes
        // const.
        if (!m.expires_at) m.restore_expiry();
        // The key needs its own copy: the right side of the assignment is evaluated first and
        // moves m away.
        std::string topic = m.topic;
        retained_[std::move(topic)] = std::make_shared<const storage::RetainedMessage>(std::move(m));
    }
}

}  // namespace quenlo::broker::router
