/*
 * Keeps each connected or subscribed client in one of two places: a sharded table of bare
 * connections, or the published routing state. register_client() tries the table first,
 * subscribe() moves a connection from it into the state, and unregister_client() looks in both. A
 * change to the state runs under mutex_ as next_state(), edits to that draft, writes to the shared
 * slot cells, then publish(). Where both locks are needed, mutex_ is taken before the shard lock;
 * the reverse order could deadlock against subscribe(). Queries work from a snapshot, except
 * unregistered_subscribers(), which reads current_ under mutex_.
 */
#include "broker/router/subscription_registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "broker/router/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::router {

// Publishes an empty first state, so that readers find one from the start. It carries the slot
// table's pointer, which later states inherit by copying.
SubscriptionRegistry::SubscriptionRegistry() {
    RoutingState first;
    first.slots = slots_;
    current_ = std::make_shared<const RoutingState>(std::move(first));
    state_.store(current_);
}

// Copies the current state as a draft that readers can't see. A draft may simply be dropped, as
// unsubscribe() does when nothing matched, but only if no slot cell was written with its version:
// the next writer's draft gets the same number again.
RoutingState SubscriptionRegistry::next_state() const {
    RoutingState next = *current_;
    ++next.version;
    return next;
}

// Leaves current_ and state_ pointing to the same object, which next_state() relies on. Slot cells
// that belong to the new version must be written before this call.
std::shared_ptr<const RoutingState> SubscriptionRegistry::publish(RoutingState next) {
    std::shared_ptr<const RoutingState> previous = std::move(current_);
    current_ = std::make_shared<const RoutingState>(std::move(next));
    state_.store(current_);
    return previous;
}

// Hands out the lowest freed slot before a new one, which keeps the numbers dense. With 0 to 4
// handed out and 3 and 1 freed, the next calls give 1, 3, then 5.
std::uint32_t SubscriptionRegistry::allocate_slot() {
    if (!free_slots_.empty()) {
        const std::uint32_t s = free_slots_.top();
        free_slots_.pop();
        return s;
    }
    return next_slot_++;
}

std::uint32_t SubscriptionRegistry::allocate_slot(const RoutingState& next, const SlotEntry* connection) {
    const std::uint32_t slot = allocate_slot();
    slots_->assign(slot, connection, next.version);
    return slot;
}

// Drops a client that has neither records nor a connection and frees its slot. Callers put their
// updated info into `s.clients` before this call or not at all; setting it afterwards would bring
// back an entry whose slot may go to another client.
void SubscriptionRegistry::forget_if_idle(RoutingState& s, std::string_view client_id, const ClientInfo& info) {
    if (!info.subscriptions.empty() || info.connection) return;
    free_slots_.push(info.slot);
    s.clients = s.clients.erase(client_id);
}

// Takes the client's records out of the index only; the caller still has to free the slot and
// erase the client. One pass per filter is enough, since the predicate matches on the client alone
// and so covers its holdings of all flows and share groups there.
void SubscriptionRegistry::remove_all_records(RoutingState& s, std::string_view client_id, const ClientInfo& info) {
    std::size_t removed = 0;
    info.subscriptions.for_each_filter([&](const std::string& filter, const std::vector<Holding>&) {
        auto [index, count] =
            s.index.without_records(filter, info.slot, [&](const Subscription& r) { return r.client_id == client_id; });
        s.index = std::move(index);
        removed += count;
    });
    removed_records_.fetch_add(removed, std::memory_order_relaxed);
}

void SubscriptionRegistry::log_left(std::string_view client_id, bool keep_subscriptions) {
    if (keep_subscriptions)
        QLOG_DEBUG(kTarget, fmt::format("Disconnected client (keeping subscriptions): {}", client_id));
    else
        QLOG_DEBUG(kTarget, fmt::format("Unregistered client: {}", client_id));
}

// Takes no mutex_, so it can run under a shard lock without breaking the lock order. The pointer
// found is compared before the lease ends and not used after.
bool SubscriptionRegistry::known_to_state(std::string_view client_id) const {
    auto lease = state_.lease();
    const bool known = lease.value->client(client_id) != nullptr;
    state_.end(std::move(lease));
    return known;
}

// Leaves `previous` untouched for a new client, so the caller sees a takeover by its being
// non-null.
void SubscriptionRegistry::connect_unknown(UnknownShard& shard, std::string_view client_id,
                                           std::shared_ptr<const SlotEntry> connection,
                                           std::shared_ptr<ClientOutbox>& previous) {
    auto it = shard.connections.find(client_id);
    if (it == shard.connections.end()) {
        shard.connections.emplace(std::string(client_id), std::move(connection));
        return;
    }
    QLOG_INFO(kTarget, fmt::format("Client ID takeover: {}", client_id));
    previous = it->second->outbox;
    it->second = std::move(connection);
}

RegistrationId SubscriptionRegistry::register_client(std::string client_id, std::shared_ptr<ClientOutbox> outbox) {
    // The replaced outbox is told after the locks: the old connection's
    // reaction must not run under them. So is the replaced snapshot released:
    // freeing a version of the tables is the longest part of a registration.
    std::shared_ptr<ClientOutbox> previous;
    std::shared_ptr<const RoutingState> retired;
    const RegistrationId id = next_registration_.fetch_add(1, std::memory_order_relaxed);
    // Set before the outbox becomes reachable through the table or the state, where
    // unregister_client() compares this number with `only`.
    outbox->set_registration(id);
    auto connection = std::make_shared<const SlotEntry>(SlotEntry{std::move(outbox)});
    UnknownShard& shard = unknown_of(client_id);
    {
        // Most clients connect unknown to the state: their shard's lock is enough.
        std::lock_guard shard_lock(shard.mutex);
        if (!known_to_state(client_id)) {
            connect_unknown(shard, client_id, std::move(connection), previous);
            connection = nullptr;
        }
    }
    // Still set only if the state knew the client. The shard lock has been released by now, so
    // mutex_ can be taken first and the shard lock again after it.
    if (connection) {
        std::lock_guard lock(mutex_);
        std::lock_guard shard_lock(shard.mutex);
        if (const ClientInfo* known = current_->client(client_id)) {
            RoutingState next = next_state();
            // Published ClientInfo objects are shared with readers, so the change goes into a
            // copy.
            auto info = std::make_shared<ClientInfo>(*known);
            if (known->connection) {
                QLOG_INFO(kTarget, fmt::format("Client ID takeover: {}", client_id));
                previous = known->connection->outbox;
            }
            // Must come before the move on the next line, which would leave a null pointer to
            // store. The cell gets the raw pointer, while the ClientInfo holds the owning one.
            slots_->assign(info->slot, connection.get(), next.version);
            info->connection = std::move(connection);
            next.clients = next.clients.set(client_id, std::move(info));
            retired = publish(std::move(next));
        } else {
            // The state forgot the client meanwhile.
            connect_unknown(shard, client_id, std::move(connection), previous);
        }
    }
    QLOG_INFO(kTarget, fmt::format("Registered client: {}", client_id));
    if (previous) {
        if (const std::uint64_t lost = previous->take_lost()) warn_lost(client_id, lost);
        previous->take_over();
    }
    return id;
}

// Looks in the shard table first, then in the state. `only` protects a newer connection: if a
// client has reconnected as registration 8 and the end of registration 7 arrives late, 7 doesn't
// match and the call returns false without a change.
bool SubscriptionRegistry::unregister_client(std::string_view client_id, bool keep_subscriptions,
                                             std::optional<RegistrationId> only) {
    {
        UnknownShard& shard = unknown_of(client_id);
        std::unique_lock shard_lock(shard.mutex);
        if (auto it = shard.connections.find(client_id); it != shard.connections.end()) {
            if (only && it->second->outbox->registration() != *only) return false;
            // The extracted node keeps the outbox alive past the unlock, so the lost count and the
            // log are handled outside the shard lock. There are no records to remove here, so
            // `keep_subscriptions` only selects the log text.
            const auto left = shard.connections.extract(it);
            shard_lock.unlock();
            if (const std::uint64_t lost = left.mapped()->outbox->take_lost()) warn_lost(client_id, lost);
            log_left(client_id, keep_subscriptions);
            return true;
        }
    }
    std::shared_ptr<const RoutingState> retired;  // released after the lock
    std::lock_guard lock(mutex_);
    // Null also for a client that the state knows by its records but that isn't connected; there
    // is no registration to end then.
    const SlotEntry* registered = current_->connected(client_id);
    if (!registered || (only && registered->outbox->registration() != *only)) return false;

    if (const std::uint64_t lost = registered->outbox->take_lost()) warn_lost(client_id, lost);
    RoutingState next = next_state();
    auto held = std::make_shared<ClientInfo>(*next.client(client_id));
    // Cleared before forget_if_idle() below, which leaves a client with a connection in place.
    held->connection = nullptr;
    // Closed before the slot can reach the free list, in whichever branch follows.
    slots_->close(held->slot, next.version);
    if (!keep_subscriptions) {
        remove_all_records(next, client_id, *held);
        free_slots_.push(held->slot);
        next.clients = next.clients.erase(client_id);
    } else if (held->subscriptions.empty()) {
        forget_if_idle(next, client_id, *held);
    } else {
        next.clients = next.clients.set(std::string(client_id), std::move(held));
    }
    retired = publish(std::move(next));
    log_left(client_id, keep_subscriptions);
    return true;
}

bool SubscriptionRegistry::is_registered(std::string_view client_id) const {
    return connection_of(client_id) != nullptr;
}

std::shared_ptr<const SlotEntry> SubscriptionRegistry::connection_of(std::string_view client_id) const {
    // The table first: a connection that moves into the state is published
    // there before its shard's lock is released.
    {
        UnknownShard& shard = unknown_of(client_id);
        std::lock_guard shard_lock(shard.mutex);
        if (auto it = shard.connections.find(client_id); it != shard.connections.end()) return it->second;
    }
    // The shared_ptr returned from here owns the entry, so it outlives this snapshot. A client
    // known only by its records gives null.
    const auto state = snapshot();
    const ClientInfo* info = state->client(client_id);
    return info ? info->connection : nullptr;
}

// Also accepts a client that isn't connected; it becomes known with a slot but no connection. The
// state is published even when a record was merely replaced, as its contents may differ.
bool SubscriptionRegistry::subscribe(std::string_view filter, Subscription record) {
    std::lock_guard lock(mutex_);
    RoutingState next = next_state();
    auto info = std::make_shared<ClientInfo>();
    // Held until the state that knows the client is published.
    std::unique_lock<std::mutex> shard_lock;
    if (const ClientInfo* known = next.client(record.client_id)) {
        *info = *known;
    } else {
        // A connected client's first subscription brings its connection along.
        UnknownShard& shard = unknown_of(record.client_id);
        shard_lock = std::unique_lock(shard.mutex);
        // An empty node means the client isn't connected. The connection has to be in `info`
        // before the slot is allocated, because the cell is written from it.
        if (auto moved = shard.connections.extract(record.client_id)) info->connection = std::move(moved.mapped());
        info->slot = allocate_slot(next, info->connection.get());
    }
    record.slot = info->slot;
    if (record.share_group) {
        // One counter per share group value, whatever the filter. A replaced or later record of
        // the group picks up the same counter and continues its count.
        auto& counter = group_counters_[*record.share_group];
        if (!counter) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
        record.group_counter = counter;
    }
    // Copied out, like the holding below, because `record` is moved into the index before they are
    // used.
    const std::string client_id = record.client_id;
    Holding holding{record.flow_id, record.share_group};
    auto [index, added] = next.index.with_record(filter, std::make_shared<const Subscription>(std::move(record)));
    next.index = std::move(index);
    // A replaced record already has its holding. Subscribing twice with the same filter, flow and
    // group returns true, then false, and leaves one holding.
    if (added) info->subscriptions = info->subscriptions.with(filter, std::move(holding));
    next.clients = next.clients.set(client_id, std::move(info));
    publish(std::move(next));
    return added;
}

// `known` points into current_, which stays in place until publish() because mutex_ is held. The
// index and the client's holdings must lose the same record, or later removals and counts would
// disagree with routing.
bool SubscriptionRegistry::unsubscribe(std::string_view client_id, std::string_view filter,
                                       const std::optional<std::string>& share_group,
                                       const std::optional<std::uint64_t>& flow_id) {
    std::lock_guard lock(mutex_);
    const ClientInfo* known = current_->client(client_id);
    if (!known) return false;
    RoutingState next = next_state();
    auto [index, removed] = next.index.without_records(filter, known->slot, [&](const Subscription& r) {
        return r.held_by(client_id, flow_id) && r.share_group == share_group;
    });
    if (removed == 0) return false;
    removed_records_.fetch_add(removed, std::memory_order_relaxed);
    next.index = std::move(index);
    auto info = std::make_shared<ClientInfo>(*known);
    info->subscriptions = info->subscriptions.without(filter, Holding{flow_id, share_group});
    // Set first, then perhaps erased: a connected client stays in the state even with its last
    // record gone, until it disconnects.
    next.clients = next.clients.set(std::string(client_id), info);
    forget_if_idle(next, client_id, *info);
    publish(std::move(next));
    return true;
}

std::vector<std::string> SubscriptionRegistry::remove_flow(std::string_view client_id, std::uint64_t flow_id) {
    std::lock_guard lock(mutex_);
    const ClientInfo* known = current_->client(client_id);
    if (!known) return {};
    RoutingState next = next_state();
    auto info = std::make_shared<ClientInfo>(*known);
    std::vector<std::string> exact, wildcard;
    // Collected first and removed in a second loop, since each removal replaces the
    // `info->subscriptions` being walked here.
    std::vector<std::pair<std::string, Holding>> dropped;
    info->subscriptions.for_each_filter([&](const std::string& filter, const std::vector<Holding>& holdings) {
        bool any = false;
        for (const Holding& h : holdings) {
            // A holding without a flow compares unequal to any number and is kept.
            if (h.flow_id != flow_id) continue;
            dropped.emplace_back(filter, h);
            any = true;
        }
        // Names a filter once, however many of its holdings go. If "a/b" is held on this flow both
        // plainly and through a group, two holdings are dropped but one filter is returned.
        if (any) (is_wildcard_filter(filter) ? wildcard : exact).push_back(filter);
    });
    std::size_t removed = 0;
    for (const auto& [filter, h] : dropped) {
        auto [index, count] = next.index.without_records(filter, info->slot, [&](const Subscription& r) {
            return r.held_by(client_id, h.flow_id) && r.share_group == h.share_group;
        });
        next.index = std::move(index);
        removed += count;
        info->subscriptions = info->subscriptions.without(filter, h);
    }
    removed_records_.fetch_add(removed, std::memory_order_relaxed);
    // Makes the result order predictable: "b", "a/+" and "a" come back as "a", "b", "a/+".
    std::sort(exact.begin(), exact.end());
    std::sort(wildcard.begin(), wildcard.end());
    if (exact.empty() && wildcard.empty()) return {};
    next.clients = next.clients.set(std::string(client_id), info);
    forget_if_idle(next, client_id, *info);
    publish(std::move(next));
    exact.insert(exact.end(), wildcard.begin(), wildcard.end());
    return exact;
}

// Handles the whole batch in one draft and at most one publish. Each id is looked up in the draft,
// so a repeated id is no longer found the second time and its slot is freed once.
std::vector<std::string> SubscriptionRegistry::remove_unregistered(const std::vector<std::string>& client_ids) {
    std::lock_guard lock(mutex_);
    RoutingState next = next_state();
    std::vector<std::string> removed;
    for (const std::string& id : client_ids) {
        const ClientInfo* info = next.client(id);
        if (!info || info->subscriptions.empty() || info->connection) continue;
        const ClientInfo held = *info;
        remove_all_records(next, id, held);
        free_slots_.push(held.slot);
        next.clients = next.clients.erase(id);
        removed.push_back(id);
    }
    if (!removed.empty()) publish(std::move(next));
    return removed;
}

// The answer may be out of date once the lock is released, as a listed client can reconnect;
// remove_unregistered() therefore checks again. Clients in the shard tables don't appear, being
// connected.
std::vector<std::string> SubscriptionRegistry::unregistered_subscribers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    current_->clients.for_each([&](const std::string& id, const std::shared_ptr<const ClientInfo>& info) {
        if (!info->subscriptions.empty() && !info->connection) out.push_back(id);
    });
    return out;
}

// Asks the snapshot alone: a client that is connected but unknown to the state has no records, so
// it gives false here and 0 in subscription_count().
bool SubscriptionRegistry::has_subscription(std::string_view client_id, std::string_view filter) const {
    const auto s = snapshot();
    const ClientInfo* info = s->client(client_id);
    return info && info->subscriptions.holds_filter(filter);
}

std::size_t SubscriptionRegistry::subscription_count(std::string_view client_id) const {
    const auto s = snapshot();
    const ClientInfo* info = s->client(client_id);
    return info ? info->subscriptions.size() : 0;
}

}  // namespace quenlo::broker::router
