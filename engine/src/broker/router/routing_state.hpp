#pragma once
// The router's published snapshot: the subscription index, the clients the
// router knows (with their slot and their subscription keys) and the slot
// table, as one immutable value. Routing loads it once per message and sees
// subscriptions and connected clients as of one instant; a slot number in a
// record and the slot table entry it names therefore always belong to the same
// client, even while slots are freed and reused concurrently.
//
// A client is known while it is registered or holds at least one record; its
// slot is assigned when it becomes known (smallest free number first) and
// freed when it stops being known.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/router/persistent_map.hpp"
#include "broker/router/slot_table.hpp"
#include "broker/router/subscription_index.hpp"

namespace quenlo::broker::router {

// One record of a client: the filter (without "$share/{group}/"), flow and
// share group it is listed under.
struct SubscriptionKey {
    std::string filter;
    std::optional<std::uint64_t> flow_id;
    std::optional<std::string> share_group;

    bool operator==(const SubscriptionKey&) const = default;
};

struct ClientInfo {
    std::uint32_t slot = 0;
    std::vector<SubscriptionKey> subscriptions;  // one per record, in subscription order
};

using ClientTable = PersistentMap<std::string, std::shared_ptr<const ClientInfo>, StringHash>;

struct RoutingState {
    SubscriptionIndex index;
    ClientTable clients;
    SlotTable slots;

    const ClientInfo* client(std::string_view client_id) const {
        const auto* c = clients.find(client_id);
        return c ? c->get() : nullptr;
    }
};

}  // namespace quenlo::broker::router
