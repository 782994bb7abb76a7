#pragma once
// The router's published snapshot: the subscription index and the clients the
// router knows (with their slot, their subscription keys and their connection),
// as one immutable value with a version number. Routing loads it once per
// message and sees subscriptions and connected clients as of one instant.
// It reaches a subscriber's connection through the slot table (slot_table.hpp),
// which is shared by every snapshot and answers as of the snapshot's version:
// a slot number in a record and the connection the table gives for it
// therefore always belong to the same client, even while slots are freed and
// reused concurrently.
//
// A client becomes known with its first record and stays known while it is
// registered or holds at least one record; its slot is assigned when it
// becomes known (smallest free number first) and freed when it stops being
// known. A registered client that never subscribed is connected beside the
// snapshot (SubscriptionRegistry), where routing by topic never looks.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/router/persistent_map.hpp"
#include "broker/router/slot_table.hpp"
#include "broker/router/subscription_index.hpp"

namespace quenlo::broker::router {

// What a client holds under one filter: one (flow, share group) pair per record.
struct Holding {
    std::optional<std::uint64_t> flow_id;
    std::optional<std::string> share_group;

    bool operator==(const Holding&) const = default;
};

// The records of one client, by filter (without "$share/{group}/"). An
// immutable value like the index: adding or removing a record copies one
// filter's short list and a path of the map, so a client with thousands of
// subscriptions subscribes as cheaply as one with a few. A filter held by one
// plain record (no flow, no share group), by far the most common, keeps no
// list: its value is null.
class ClientSubscriptions {
public:
    std::size_t size() const { return records_; }
    bool empty() const { return records_ == 0; }
    bool holds_filter(std::string_view filter) const { return by_filter_.contains(filter); }

    ClientSubscriptions with(std::string_view filter, Holding holding) const {
        std::vector<Holding> list;
        if (const List* old = by_filter_.find(filter)) list = holdings(*old);
        list.push_back(std::move(holding));
        ClientSubscriptions next = *this;
        next.by_filter_ = by_filter_.set(std::string(filter), list_of(std::move(list)));
        ++next.records_;
        return next;
    }

    ClientSubscriptions without(std::string_view filter, const Holding& holding) const {
        const List* old = by_filter_.find(filter);
        if (!old) return *this;
        std::vector<Holding> list = holdings(*old);
        const auto it = std::find(list.begin(), list.end(), holding);
        if (it == list.end()) return *this;
        list.erase(it);
        ClientSubscriptions next = *this;
        next.by_filter_ =
            list.empty() ? by_filter_.erase(filter) : by_filter_.set(std::string(filter), list_of(std::move(list)));
        --next.records_;
        return next;
    }

    // Calls fn(filter, holdings) once per filter.
    template <typename Fn>
    void for_each_filter(Fn&& fn) const {
        by_filter_.for_each([&](const std::string& f, const List& h) { fn(f, holdings(h)); });
    }

private:
    using List = std::shared_ptr<const std::vector<Holding>>;

    static const std::vector<Holding>& holdings(const List& list) {
        static const std::vector<Holding> one_plain(1);
        return list ? *list : one_plain;
    }
    static List list_of(std::vector<Holding> list) {
        if (list.size() == 1 && list.front() == Holding{}) return nullptr;
        return std::make_shared<const std::vector<Holding>>(std::move(list));
    }

    PersistentMap<std::string, List, StringHash> by_filter_;
    std::size_t records_ = 0;
};

struct ClientInfo {
    std::uint32_t slot = 0;
    ClientSubscriptions subscriptions;
    // Present while the client is registered: the registration of a known
    // client is nothing but this entry, which the slot table points at.
    std::shared_ptr<const SlotEntry> connection;
};

using ClientTable = PersistentMap<std::string, std::shared_ptr<const ClientInfo>, StringHash>;

struct RoutingState {
    SubscriptionIndex index;
    ClientTable clients;
    std::shared_ptr<const SlotTable> slots;  // the same table in every version
    std::uint64_t version = 0;

    const ClientInfo* client(std::string_view client_id) const {
        const auto* c = clients.find(client_id);
        return c ? c->get() : nullptr;
    }
    // The client's slot entry while it is registered (connected) and known
    // to the state, else null (SubscriptionRegistry::connection_of answers
    // for the clients the state does not know).
    const SlotEntry* connected(std::string_view client_id) const {
        const ClientInfo* info = client(client_id);
        return info ? info->connection.get() : nullptr;
    }
    // The connection of the record's client, by its slot; the client table
    // answers when the slot changed since this snapshot.
    const SlotEntry* connected(const Subscription& record) const {
        const SlotTable::Seen seen = slots->at(record.slot, version);
        return seen.known ? seen.entry : connected(record.client_id);
    }
    // The connection in the slot, for the fast path, which has no client id
    // at hand: a slot whose cell changed since this snapshot counts as not
    // connected. That only drops a QoS 0 copy racing the subscriber's
    // reconnect or take-over, or one for a client that has left since.
    const SlotEntry* connected_slot(std::uint32_t slot) const { return slots->at(slot, version).entry; }
};

}  // namespace quenlo::broker::router
