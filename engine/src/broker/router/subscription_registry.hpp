#pragma once
// Who is connected and who subscribed to what: the writer side of the
// router's snapshot (RoutingState) and of the slot table beside it. Every
// change of the state takes the one writer mutex, builds the next state from
// the current one (sharing all untouched structure, O(log n) per change),
// writes the slot cells it changes with the next state's version and
// publishes the state with an atomic store.
// Readers - every routed message - load the snapshot without locking and see
// either the old or the new state, never a mix; concurrent writers never lose
// each other's changes because they are serialised by the mutex.
//
// A client that the state does not know (it holds no subscription, so no
// record and no slot) is connected in a table of its own beside the state,
// split by client id, each shard with its own lock: connecting and leaving
// then copy no part of the state and wait for no other client's change. Its
// first subscription moves its connection into the state. A client id is in
// at most one of the two: whatever makes the state know a client holds that
// client's shard lock until the state is published.
//
//   registry.register_client("c1", outbox);
//   registry.subscribe("c1", "a/+", record);        // record: options, no slot yet
//   auto s = registry.snapshot(); Matches m; s->index.match("a/b", m);
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/router/routing_state.hpp"
#include "broker/router/snapshot_cell.hpp"
#include "session/client_shards.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::router {

class SubscriptionRegistry {
public:
    SubscriptionRegistry();

    std::shared_ptr<const RoutingState> snapshot() const { return state_.load(); }
    // snapshot() for routing, which loads once per message (SnapshotCell::lease).
    SnapshotCell<RoutingState>::Lease lease() const { return state_.lease(); }
    void end(SnapshotCell<RoutingState>::Lease lease) const { state_.end(std::move(lease)); }

    // Makes `outbox` the client's delivery channel. A previous registration of
    // the same identifier is replaced and its outbox's take_over() called
    // (after the registry's locks are released). The client keeps its slot.
    // A client is registered while its ClientInfo holds a connection
    // (RoutingState::connected) or, unknown to the state, while it is in the
    // table beside it (connection_of() answers for both).
    RegistrationId register_client(std::string client_id, std::shared_ptr<ClientOutbox> outbox);

    // Ends the client's registration. With `keep_subscriptions` its records
    // stay (messages for it go to the offline path); otherwise every record of
    // the client is removed. With `only` set, nothing happens unless that is
    // still the current registration. Returns whether a registration ended.
    bool unregister_client(std::string_view client_id, bool keep_subscriptions,
                           std::optional<RegistrationId> only = std::nullopt);

    bool is_registered(std::string_view client_id) const;
    // The client's current connection, or none.
    std::shared_ptr<const SlotEntry> connection_of(std::string_view client_id) const;

    // Adds the record under `filter` (no "$share/" prefix), or replaces the
    // client's record of the same flow and share group there. Fills in the record's slot and
    // share-group counter. Returns true when a record was added.
    bool subscribe(std::string_view filter, Subscription record);

    // Removes the client's record of this filter and flow whose share group
    // equals `share_group` (absent: the plain record). Returns whether one was.
    bool unsubscribe(std::string_view client_id, std::string_view filter,
                     const std::optional<std::string>& share_group, const std::optional<std::uint64_t>& flow_id);

    // Removes every record of the client bound to this flow; returns the
    // filters that lost a record (exact filters first).
    std::vector<std::string> remove_flow(std::string_view client_id, std::uint64_t flow_id);

    // Removes every record of these clients that are not registered (checked
    // under the lock); returns the identifiers whose records were removed.
    std::vector<std::string> remove_unregistered(const std::vector<std::string>& client_ids);

    // Clients that hold records but are not registered.
    std::vector<std::string> unregistered_subscribers() const;

    // Quota queries: does the client hold a record of this filter (any flow,
    // any share group), and how many records it holds in all.
    bool has_subscription(std::string_view client_id, std::string_view filter) const;
    std::size_t subscription_count(std::string_view client_id) const;
    // Number of filters in both tables.
    std::size_t filter_count() const { return snapshot()->index.filter_count(); }
    // Records removed since the registry was made (a count that only grows):
    // how much of the index has been freed, for the broker's heap trimming.
    std::uint64_t removed_records() const { return removed_records_.load(std::memory_order_relaxed); }
    // The calling thread lets go of the snapshot its last lease kept, which
    // may hold records removed since (run on every thread that routes before
    // the heap is trimmed).
    static void drop_kept_snapshot() { SnapshotCell<RoutingState>::drop_kept(); }

private:
    // All helpers below run under mutex_ on the writer's working copy.
    // The next state, one version on.
    RoutingState next_state() const;
    std::uint32_t allocate_slot();
    // A slot for a client that `next` makes known, with its cell saying so
    // from next's version on (connected through `connection`, or not).
    std::uint32_t allocate_slot(const RoutingState& next, const SlotEntry* connection);
    void forget_if_idle(RoutingState& s, std::string_view client_id, const ClientInfo& info);
    // Also counts them in removed_records_.
    void remove_all_records(RoutingState& s, std::string_view client_id, const ClientInfo& info);
    // Returns the replaced snapshot, for the caller to release.
    std::shared_ptr<const RoutingState> publish(RoutingState next);

    // Connections of the clients the state does not know.
    struct UnknownShard {
        std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<const SlotEntry>, StringHash, std::equal_to<>> connections;
    };
    UnknownShard& unknown_of(std::string_view client_id) const { return unknown_.of(client_id); }
    // Whether the published state knows the client; stable while the
    // client's shard lock is held.
    bool known_to_state(std::string_view client_id) const;
    static void log_left(std::string_view client_id, bool keep_subscriptions);
    // Under the shard's lock: `connection` becomes the client's, taking over
    // the one before it (returned in `previous`).
    static void connect_unknown(UnknownShard& shard, std::string_view client_id,
                                std::shared_ptr<const SlotEntry> connection, std::shared_ptr<ClientOutbox>& previous);

    mutable std::mutex mutex_;
    SnapshotCell<RoutingState> state_;
    std::shared_ptr<const RoutingState> current_;  // == state_, read by writers under mutex_
    std::unordered_map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> group_counters_;
    std::shared_ptr<SlotTable> slots_ = std::make_shared<SlotTable>();  // every state's `slots`
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> free_slots_;
    std::uint32_t next_slot_ = 0;
    std::atomic<RegistrationId> next_registration_{1};
    std::atomic<std::uint64_t> removed_records_{0};
    mutable session::ClientShards<UnknownShard> unknown_;
};

}  // namespace quenlo::broker::router
