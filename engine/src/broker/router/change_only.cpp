/*
 * Tells whether a payload repeats the last one recorded for its topic, and keeps those records for
 * each client. The free functions work on one client's state; the router's methods find that state
 * by client identifier under change_only_mutex_, shared for reading and exclusive for changes.
 * Asking records nothing: payload_unchanged leaves the table as it was.
 */
#include "broker/router/change_only.hpp"

#include <shared_mutex>
#include <string>

#include "crypto/siphash.hpp"
#include "broker/router/message_router.hpp"

namespace quenlo::broker::router {

std::uint64_t payload_hash(std::span<const std::uint8_t> payload) { return crypto::hash_bytes(payload); }

bool payload_changed(const storage::ChangeOnlyState& state, std::string_view topic,
                     std::span<const std::uint8_t> payload) {
    const std::uint64_t* last = state.last_payload_hashes.find(std::string(topic));
    return !last || *last != payload_hash(payload);
}

void record_payload(storage::ChangeOnlyState& state, std::string_view topic, std::span<const std::uint8_t> payload) {
    const std::uint64_t hash = payload_hash(payload);
    auto& map = state.last_payload_hashes.map();
    std::string key(topic);
    // Only a new topic evicts. The evicted topic counts as changed when it is next asked about,
    // even if its payload is the same.
    if (map.size() >= kMaxChangeOnlyTopics && !map.contains(key)) map.erase(map.begin());
    map[std::move(key)] = hash;
}

// ---- the router's change-only table

bool MessageRouter::payload_unchanged(const Subscription& record, const codec::PublishPacket& body) const {
    std::shared_lock lock(change_only_mutex_);
    const auto it = change_only_.find(record.client_id);
    // A client without an entry has had nothing recorded, so the answer is false.
    return it != change_only_.end() && !payload_changed(it->second, body.topic.view(), body.payload.span());
}

void MessageRouter::record_payload(const Subscription& record, const codec::PublishPacket& body) {
    std::unique_lock lock(change_only_mutex_);
    // The qualifier is needed because the member function hides the free one of the same name.
    // Indexing creates an empty state for a client's first record.
    router::record_payload(change_only_[record.client_id], body.topic.view(), body.payload.span());
}

void MessageRouter::restore_change_only_state(std::string_view client_id, storage::ChangeOnlyState state) {
    std::unique_lock lock(change_only_mutex_);
    // Replaces the client's whole state; nothing is merged.
    change_only_[std::string(client_id)] = std::move(state);
}

std::optional<storage::ChangeOnlyState> MessageRouter::change_only_state(std::string_view client_id) const {
    std::shared_lock lock(change_only_mutex_);
    const auto it = change_only_.find(std::string(client_id));
    if (it == change_only_.end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller can use it after the table changes.
    return it->second;
}

void MessageRouter::forget_change_only_states(const std::vector<std::string>& client_ids) {
    std::unique_lock lock(change_only_mutex_);
    for (const std::string& id : client_ids) change_only_.erase(id);
}

}  // namespace quenlo::broker::router
