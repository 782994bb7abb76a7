#pragma once
// The memory backend: every kind of stored state in maps, each map in its own
// shared allocation with its own lock, so the four are locked independently.
//
//   retained   topic -> shared RetainedMessage      std::shared_mutex (the router reads it directly)
//   sessions   client id -> session                 std::mutex per shard of clients
//   queued     client id -> messages, oldest first  std::mutex
//   inflight   client id -> (packet id, dir) -> msg std::mutex per shard of clients
//
// Every QoS 2 message is stored and removed twice on its way through, from
// the threads of its publisher and its subscriber: the in-flight records are
// split by client id over shards, each with its own lock, so that clients
// served on different threads do not wait for each other. So are the
// sessions: every connection reads, writes or removes its own as it comes
// and goes, and a crowd connecting at once queued on one lock.
//
// No operation holds two of these locks at once, and none holds one across
// a suspension. The only nesting: the retained snapshot's state lock is taken
// inside the retained lock (mark_dirty), never the other way round.
//
// A client's offline queue holds at most kMaxQueuedPerClient messages and
// QueueBytes::per_client bytes, and all queues together at most
// QueueBytes::total bytes; queueing one more drops the client's oldest (the
// new one too, when all queues are full without it), with one WARN per
// overflow episode.
//
// Thread safety: every operation may be called from any thread at once.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker/storage/client_session.hpp"
#include "broker/storage/inflight_message.hpp"
#include "broker/storage/queued_message.hpp"
#include "broker/storage/record_writer.hpp"
#include "broker/storage/retained_message.hpp"
#include "session/client_shards.hpp"
#include "session/string_hash.hpp"

namespace quenlo::broker::storage {

class RetainedSnapshot;

// The most messages one client's offline queue keeps.
inline constexpr std::size_t kMaxQueuedPerClient = 100'000;

// The most bytes of messages the offline queues keep: one client's, and all.
struct QueueBytes {
    std::size_t per_client = std::size_t{4} << 20;
    std::size_t total = std::size_t{1} << 30;
};

// The bytes of one queued message's values (the count bound covers the
// records around them).
std::size_t queued_bytes(const QueuedMessage& message);

// The retained map and its lock, shared with the router's direct lookups.
struct RetainedStore {
    mutable std::shared_mutex mutex;
    RetainedMap map;
};

using InflightKey = std::pair<std::uint16_t, InflightDirection>;
using RetainedPair = std::pair<std::string, RetainedMessage>;

class MemoryBackend {
public:
    // max_queued, bytes: the queue bounds (smaller in tests).
    explicit MemoryBackend(NowFn now = system_now, std::size_t max_queued = kMaxQueuedPerClient,
                           QueueBytes bytes = {});

    // ---- retained messages
    void store_retained(std::string_view topic, RetainedMessage message);
    void remove_retained(std::string_view topic);
    // Takes `messages` as the whole retained set; with a snapshot attached,
    // as one change, which the next flush writes.
    void replace_retained(RetainedMap messages);
    // Unexpired messages whose topic matches the filter (expired ones stay
    // in the map for the clean-up).
    std::vector<RetainedPair> get_retained_messages(std::string_view filter) const;
    const std::shared_ptr<RetainedStore>& retained() const { return retained_; }

    // ---- sessions
    void store_session(ClientSession session);
    // Keeps this very record: a connection shares its own with the store.
    void store_session(std::shared_ptr<const ClientSession> session);
    // The session, or nothing when there is none or it has expired (an
    // expired one is removed, unless another store replaced it meanwhile).
    std::optional<ClientSession> get_session(std::string_view client_id);
    void remove_session(std::string_view client_id);

    // ---- offline queues
    void queue_message(QueuedMessage message);
    // Unexpired messages in queueing order; the queue is left as it is.
    std::vector<QueuedMessage> get_queued_messages(std::string_view client_id) const;
    // Unexpired messages in queueing order, at most `max` of them, removed in
    // the same step (expired ones on the way too): a message queued meanwhile
    // is in the result or stays queued.
    std::vector<QueuedMessage> take_queued_messages(std::string_view client_id,
                                                    std::size_t max = static_cast<std::size_t>(-1));
    void remove_queued_messages(std::string_view client_id);
    // The bytes all offline queues hold, as their bounds count them.
    std::size_t queued_bytes_in_all() const;

    // ---- in-flight messages
    void store_inflight(InflightMessage message);
    std::vector<InflightMessage> get_inflight(std::string_view client_id) const;
    void remove_inflight(std::string_view client_id, std::uint16_t packet_id, InflightDirection direction);
    void remove_all_inflight(std::string_view client_id);

    // Removes every expired record of the four maps; returns how many.
    std::uint64_t cleanup_expired();

    // ---- retained snapshot (memory backend with persist_retained_only)
    void attach_snapshot(std::shared_ptr<RetainedSnapshot> snapshot) { snapshot_ = std::move(snapshot); }
    // Takes another backend's retained map and snapshot as its own: both
    // backends then keep one retained set (RetainedHandOver). Before any use.
    void share_retained(std::shared_ptr<RetainedStore> store, std::shared_ptr<RetainedSnapshot> snapshot) {
        retained_ = std::move(store);
        snapshot_ = std::move(snapshot);
    }
    const std::shared_ptr<RetainedSnapshot>& snapshot() const { return snapshot_; }

private:
    struct SessionEntry {
        std::shared_ptr<const ClientSession> session;  // never changed in place
        std::uint64_t stamp;  // tells a replaced entry from the one that was read
    };
    struct SessionShard {
        std::mutex mutex;
        // Keyed by a view of the entry's own record's client id: the id is
        // not kept twice.
        std::unordered_map<std::string_view, SessionEntry> map;
        std::uint64_t next_stamp = 0;
    };
    using SessionStore = session::ClientShards<SessionShard>;
    struct ClientQueue {
        std::deque<QueuedMessage> messages;
        std::size_t bytes = 0;
        bool overflow_warned = false;
    };
    struct QueueStore {
        std::mutex mutex;
        std::unordered_map<std::string, ClientQueue> map;
        std::size_t bytes = 0;  // of every queue

        // Removes the queue's front message from the counts (the caller pops it).
        void forget_front(ClientQueue& queue) {
            const std::size_t n = queued_bytes(queue.messages.front());
            queue.bytes -= n;
            bytes -= n;
        }
        void forget_all(const ClientQueue& queue) { bytes -= queue.bytes; }
    };
    struct InflightShard {
        std::mutex mutex;
        std::unordered_map<std::string, std::map<InflightKey, InflightMessage>, session::StringHash, std::equal_to<>>
            map;
    };
    using InflightStore = session::ClientShards<InflightShard>;

    NowFn now_;
    std::size_t max_queued_;
    QueueBytes max_queued_bytes_;
    std::shared_ptr<RetainedSnapshot> snapshot_;
    std::shared_ptr<RetainedStore> retained_;
    std::shared_ptr<SessionStore> sessions_;
    std::shared_ptr<QueueStore> queued_;
    std::shared_ptr<InflightStore> inflight_;
};

}  // namespace quenlo::broker::storage
