/*
 * Puts a registry through registrations, subscriptions and removals, then judges the result mostly
 * from its snapshots: the filter index gives the records, and a record's slot leads to its
 * client's connection. Each case starts from a fresh registry, so slots count up from 0 and can be
 * stated outright. Outboxes are compared by pointer to tell which connection is current. The last
 * three tests work on the snapshot cell alone, with plain ints, where the order of lease, store
 * and end is the point.
 */
#include "broker/router/subscription_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "log/log.hpp"

namespace quenlo::broker::router {
namespace {

// Reports every message as sent and keeps none. The take-over counter is a plain int, which is
// enough while the registry is driven from the test's own thread.
struct NullOutbox : ClientOutbox {
    SendResult try_send(OutgoingMessage&) override { return SendResult::Sent; }
    void take_over() override { ++taken_over; }
    int taken_over = 0;
};

// With the defaults this is a plain subscription outside any flow; rec("c", {}, 7) is plain but
// belongs to flow 7. Slot and group counter are not set here, so tests read them from the
// registry's own records.
Subscription rec(std::string client, std::optional<std::string> group = {}, std::optional<std::uint64_t> flow = {}) {
    Subscription s;
    s.client_id = std::move(client);
    s.share_group = std::move(group);
    s.flow_id = flow;
    return s;
}

std::uint32_t slot_of(const SubscriptionRegistry& r, std::string_view id) {
    const ClientInfo* info = r.snapshot()->client(id);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function. An
    // unknown client therefore fails here and goes on to return ~0u, which no test expects as a
    // slot.
    EXPECT_NE(info, nullptr) << id;
    return info ? info->slot : ~0u;
}

std::vector<std::string> holders(const SubscriptionRegistry& r, std::string_view filter) {
    std::vector<std::string> out;
    // A filter that is not in the index gives an empty list. A client with two records under the
    // filter is listed twice.
    if (const FilterEntry* e = r.snapshot()->index.entry(filter))
        for (const auto& s : e->records()) out.push_back(s->client_id);
    return out;
}

// A take-over, of a client the routing state knows (it subscribed) and of one
// it does not: the older outbox is told, the newer one is current, and the
// older connection's clean-up cannot end the newer registration.
TEST(SubscriptionRegistry, SecondRegistrationTakesOverAndKeepsTheSlot) {
    for (const bool subscribed : {true, false}) {
        log::Capture logs;
        SubscriptionRegistry r;
        auto first = std::make_shared<NullOutbox>();
        auto second = std::make_shared<NullOutbox>();
        r.register_client("c", first);
        if (subscribed) r.subscribe("t", rec("c"));
        const RegistrationId id2 = r.register_client("c", second);

        EXPECT_EQ(first->taken_over, 1) << subscribed;
        EXPECT_EQ(second->taken_over, 0) << subscribed;
        EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::router", "Client ID takeover: c")) << subscribed;
        // Must stop the test on null, since the next line dereferences the connection.
        ASSERT_NE(r.connection_of("c"), nullptr);
        EXPECT_EQ(r.connection_of("c")->outbox, second) << subscribed;
        if (subscribed) {
            // Held in a variable so that the slot table, the version it is read at and the entry
            // pointer all belong to one snapshot.
            const auto state = r.snapshot();
            const SlotEntry* entry = state->slots->at(slot_of(r, "c"), state->version).entry;
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->outbox, second) << "the client keeps its slot, now pointing at the newer connection";
        } else {
            EXPECT_EQ(r.snapshot()->client("c"), nullptr) << "a client without subscriptions takes no slot";
        }

        // An id that is not the current registration's is refused and changes nothing; the same
        // call with id2 then succeeds.
        EXPECT_FALSE(r.unregister_client("c", true, id2 - 1)) << subscribed;
        EXPECT_TRUE(r.is_registered("c")) << subscribed;
        EXPECT_TRUE(r.unregister_client("c", true, id2)) << subscribed;
        EXPECT_FALSE(r.is_registered("c")) << subscribed;
        EXPECT_EQ(r.connection_of("c"), nullptr) << subscribed;
    }
}

TEST(SubscriptionRegistry, AssignsTheSmallestFreeSlotAndGrowsPast64) {
    SubscriptionRegistry r;
    // Slots are dealt at the subscribe, in loop order, so c0 to c64 get 0 to 64. The 65th client
    // is the first to need a slot beyond 0 to 63.
    for (int i = 0; i < 65; ++i) {
        r.register_client("c" + std::to_string(i), std::make_shared<NullOutbox>());
        r.subscribe("t", rec("c" + std::to_string(i)));
    }
    EXPECT_EQ(slot_of(r, "c0"), 0u);
    EXPECT_EQ(slot_of(r, "c2"), 2u);
    EXPECT_EQ(slot_of(r, "c64"), 64u);
    const auto state = r.snapshot();
    EXPECT_NE(state->slots->at(64, state->version).entry, nullptr);

    // Passing false drops the records too, which is what frees slots 1 and 5 for others.
    r.unregister_client("c1", false);
    r.unregister_client("c5", false);
    r.register_client("late", std::make_shared<NullOutbox>());
    EXPECT_EQ(r.snapshot()->client("late"), nullptr) << "no slot before its first subscription";
    r.subscribe("u", rec("late"));
    // Free are 1, 5 and everything from 65 up, and the smallest wins.
    EXPECT_EQ(slot_of(r, "late"), 1u);
    // This client never registers. It takes the remaining gap, 5, with no connection behind it.
    r.subscribe("t", rec("subscriber-only"));
    EXPECT_EQ(slot_of(r, "subscriber-only"), 5u) << "a client known only by its subscriptions also holds a slot";
}

// A connected client's first subscription moves its connection into the
// routing state: routing reaches it by its record's slot from then on, and
// its registration ends as any other.
TEST(SubscriptionRegistry, AFirstSubscriptionBringsTheConnectionIntoTheState) {
    SubscriptionRegistry r;
    auto box = std::make_shared<NullOutbox>();
    const RegistrationId id = r.register_client("a", box);
    // Taken before the subscribe and held across it: this snapshot goes on showing no slot for the
    // client.
    const auto before = r.snapshot();
    EXPECT_EQ(before->client("a"), nullptr);
    r.subscribe("t", rec("a"));

    const auto after = r.snapshot();
    // The reference points into the snapshot, so `after` has to stay alive for as long as the
    // record is used.
    const Subscription& record = *after->index.entry("t")->records()[0];
    const SlotEntry* entry = after->connected(record);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->outbox, box);
    EXPECT_EQ(after->connected_slot(record.slot), entry);
    EXPECT_EQ(after->connected("a"), entry);
    // Compares addresses: the registry hands out the very entry the state holds, not an equal
    // copy.
    EXPECT_EQ(r.connection_of("a").get(), entry) << "in the state, and no longer beside it";

    EXPECT_TRUE(r.unregister_client("a", true, id));
    EXPECT_FALSE(r.is_registered("a"));
    const auto left = r.snapshot();
    // The record is still in the index, but its slot no longer leads to a connection.
    EXPECT_EQ(left->connected(*left->index.entry("t")->records()[0]), nullptr);
    EXPECT_EQ(holders(r, "t"), std::vector<std::string>{"a"}) << "its subscription stays";
}

// A snapshot taken before a client's slot changed (its connection ended,
// was taken over, or the slot went to another client) still reaches, by the
// slot of its records, that client's connection as of the snapshot or none;
// never the next owner's. The current snapshot reaches the current one.
TEST(SubscriptionRegistry, AnOlderSnapshotNeverReachesTheNextConnectionInASlot) {
    // One way for a's slot to change hands. `change` gets the registry and the outbox for
    // whichever connection comes next.
    struct Case {
        const char* name;
        std::function<void(SubscriptionRegistry&, const std::shared_ptr<NullOutbox>&)> change;
        const char* slot_owner;   // after the change
        bool old_by_slot_sees_a;  // whether the fast path (slot only) still sees a's outbox
    };
    const std::vector<Case> cases = {
        {"a leaves for good and b gets its slot",
         [](SubscriptionRegistry& r, const std::shared_ptr<NullOutbox>& next) {
             // a has to be gone before b subscribes: otherwise slot 0 is still taken and b gets 1,
             // and the case would not test reuse.
             r.unregister_client("a", false);
             r.register_client("b", next);
             r.subscribe("t", rec("b"));
         },
         "b", false},
        {"a is taken over",
         [](SubscriptionRegistry& r, const std::shared_ptr<NullOutbox>& next) { r.register_client("a", next); },
         "a", false},
        {"a leaves keeping its subscription",
         [](SubscriptionRegistry& r, const std::shared_ptr<NullOutbox>&) { r.unregister_client("a", true); }, "a",
         true},
        {"a leaves keeping it and comes back",
         [](SubscriptionRegistry& r, const std::shared_ptr<NullOutbox>& next) {
             // The kept record holds the slot, so registering again is enough to put the new
             // outbox into it.
             r.unregister_client("a", true);
             r.register_client("a", next);
         },
         "a", false},
    };
    for (const Case& c : cases) {
        SubscriptionRegistry r;
        auto first = std::make_shared<NullOutbox>();
        auto next = std::make_shared<NullOutbox>();
        r.register_client("a", first);
        r.subscribe("t", rec("a"));
        const std::uint32_t slot = slot_of(r, "a");
        // Must come after the subscribe, so that a's record is in it, and before the change it is
        // meant to predate.
        const auto old = r.snapshot();
        c.change(r, next);
        // Proves that the case really left the slot with the expected client; without that the
        // checks below would say nothing about reuse.
        EXPECT_EQ(slot_of(r, c.slot_owner), slot) << c.name;

        const Subscription& a_record = *old->index.entry("t")->records()[0];
        const SlotEntry* by_record = old->connected(a_record);
        ASSERT_NE(by_record, nullptr) << c.name;
        // Going by the record finds a's first outbox in all the cases, even where the slot has
        // since been given a newer connection.
        EXPECT_EQ(by_record->outbox, first) << c.name;
        const SlotEntry* by_slot = old->connected_slot(slot);
        // Going by the slot number alone finds the first outbox only if nothing was put into the
        // slot afterwards. The three cases that place `next` there give null, never `next`.
        EXPECT_EQ(by_slot ? by_slot->outbox : nullptr, c.old_by_slot_sees_a ? first : nullptr) << c.name;

        const auto now = r.snapshot();
        for (const SubscriptionPtr& record : now->index.entry("t")->records()) {
            const SlotEntry* current = now->connected(*record);
            // By record, by client id and by slot must agree in the current snapshot. When a left
            // and kept its subscription, all three are null.
            EXPECT_EQ(current, now->connected(record->client_id)) << c.name;
            EXPECT_EQ(current, now->connected_slot(record->slot)) << c.name;
        }
    }
}

TEST(SubscriptionRegistry, KeepingSubscriptionsEmptiesTheSlotButKeepsRecordsAndSlot) {
    SubscriptionRegistry r;
    r.register_client("a", std::make_shared<NullOutbox>());
    r.register_client("b", std::make_shared<NullOutbox>());
    r.subscribe("x/+", rec("b"));
    // This is slot 0: a registered first but has no subscription, so it holds none.
    const std::uint32_t slot = slot_of(r, "b");
    r.unregister_client("b", true);

    const auto state = r.snapshot();
    EXPECT_EQ(state->slots->at(slot, state->version).entry, nullptr);
    // `known` tells a slot that is kept for an absent client from a free one.
    EXPECT_TRUE(state->slots->at(slot, state->version).known);
    EXPECT_EQ(holders(r, "x/+"), std::vector<std::string>{"b"});
    r.register_client("c", std::make_shared<NullOutbox>());
    r.subscribe("y", rec("c"));
    // Slot 0 has no connection but is still b's, so c must be given another.
    EXPECT_NE(slot_of(r, "c"), slot);
    r.register_client("b", std::make_shared<NullOutbox>());
    // No new subscribe is needed, because the kept record still names the slot.
    EXPECT_EQ(slot_of(r, "b"), slot);
}

TEST(SubscriptionRegistry, FullUnregistrationRemovesEveryRecordOfTheClient) {
    SubscriptionRegistry r;
    r.register_client("a", std::make_shared<NullOutbox>());
    r.subscribe("t", rec("a"));
    // b is never registered; its record shares the filter with a's and must survive a's removal.
    r.subscribe("t", rec("b"));
    r.subscribe("s/#", rec("a", "g"));
    // A record in a flow, so that the removal is seen to cover flows as well as plain and shared
    // records.
    r.subscribe("only/a", rec("a", {}, 4));
    ASSERT_EQ(r.subscription_count("a"), 3u);

    r.unregister_client("a", false);
    EXPECT_EQ(holders(r, "t"), std::vector<std::string>{"b"});
    EXPECT_TRUE(holders(r, "s/#").empty());
    // A filter leaves the index with its last record. Of the three filters only "t" remains, hence
    // the count of 1 below.
    EXPECT_EQ(r.snapshot()->index.entry("only/a"), nullptr);
    EXPECT_EQ(r.filter_count(), 1u);
    EXPECT_EQ(r.snapshot()->client("a"), nullptr);
    // "s/#" was the only wildcard filter, so no leftover nodes may remain in the trie.
    EXPECT_TRUE(r.snapshot()->index.wildcard_empty());
}

TEST(SubscriptionRegistry, UnsubscribeRemovesOnlyTheRecordOfTheNamedGroup) {
    struct Case {
        const char* name;
        std::optional<std::string> held_group;
        std::optional<std::string> unsubscribed_group;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"plain by plain", {}, {}, true},
        {"group by same group", "g", "g", true},
        {"plain by group", {}, "g", false},
        {"group by plain", "g", {}, false},
        {"group by other group", "g", "h", false},
    };
    for (const Case& c : cases) {
        SubscriptionRegistry r;
        r.subscribe("a/b", rec("c", c.held_group));
        // The last argument is the flow. It is nullopt here because the held record has none, so
        // the group alone decides.
        EXPECT_EQ(r.unsubscribe("c", "a/b", c.unsubscribed_group, std::nullopt), c.removed) << c.name;
        EXPECT_EQ(r.filter_count(), c.removed ? 0u : 1u) << c.name;
        EXPECT_EQ(r.subscription_count("c"), c.removed ? 0u : 1u) << c.name;
    }
}

TEST(SubscriptionRegistry, ResubscribingReplacesAndQuotaQueriesCountRecords) {
    SubscriptionRegistry r;
    // True means a record was added, false that an existing one was replaced.
    EXPECT_TRUE(r.subscribe("a/b", rec("c", "g")));
    EXPECT_TRUE(r.subscribe("a/b", rec("c"))) << "a plain and a shared subscription are two";
    EXPECT_FALSE(r.subscribe("a/b", rec("c", "g"))) << "same client, flow and group: replaced";
    EXPECT_TRUE(r.subscribe("a/b", rec("c", {}, 7)));
    EXPECT_TRUE(r.subscribe("q/+", rec("c")));
    // Three under "a/b" (group g, plain, flow 7) and one under "q/+"; the replacement adds
    // nothing.
    EXPECT_EQ(r.subscription_count("c"), 4u);
    EXPECT_TRUE(r.has_subscription("c", "a/b"));
    EXPECT_TRUE(r.has_subscription("c", "q/+"));
    // The filter text is compared, not matched: "q/+" would match the topic "q/x", but nobody
    // subscribed to "q/x".
    EXPECT_FALSE(r.has_subscription("c", "q/x"));
    EXPECT_FALSE(r.has_subscription("other", "a/b"));
    const FilterEntry* e = r.snapshot()->index.entry("a/b");
    ASSERT_EQ(e->records().size(), 3u);
    // The replaced record is still the first one, so replacing does not move it to the end.
    EXPECT_EQ(e->records()[0]->share_group, "g");
    EXPECT_TRUE(r.unsubscribe("c", "a/b", "g", std::nullopt));
    EXPECT_TRUE(r.has_subscription("c", "a/b")) << "the plain record is still there";
}

TEST(SubscriptionRegistry, FlowRemovalDropsOnlyThatFlowsRecords) {
    SubscriptionRegistry r;
    r.subscribe("a/b", rec("c", {}, 1));
    r.subscribe("w/+", rec("c", "g", 1));
    r.subscribe("a/b", rec("c"));
    r.subscribe("z", rec("c", {}, 2));
    // Returns the filters that lost a record, whether plain or shared. "a/b" is among them
    // although it stays in the index for the client's flowless record.
    EXPECT_EQ(r.remove_flow("c", 1), (std::vector<std::string>{"a/b", "w/+"}));
    EXPECT_EQ(r.subscription_count("c"), 2u);
    EXPECT_EQ(holders(r, "a/b"), std::vector<std::string>{"c"});
    EXPECT_EQ(r.snapshot()->index.entry("w/+"), nullptr);
    // Removing the same flow again finds nothing and is no error.
    EXPECT_TRUE(r.remove_flow("c", 1).empty());
}

TEST(SubscriptionRegistry, RemovesOnlyUnregisteredClientsRecords) {
    SubscriptionRegistry r;
    r.register_client("online", std::make_shared<NullOutbox>());
    r.subscribe("t", rec("online"));
    r.subscribe("t", rec("gone"));
    r.subscribe("u/#", rec("gone"));
    // Listed once, although it holds two records.
    EXPECT_EQ(r.unregistered_subscribers(), std::vector<std::string>{"gone"});
    // Only clients whose records were removed are returned: "online" is registered and "unknown"
    // has none.
    EXPECT_EQ(r.remove_unregistered({"online", "gone", "unknown"}), std::vector<std::string>{"gone"});
    EXPECT_EQ(holders(r, "t"), std::vector<std::string>{"online"});
    EXPECT_EQ(r.filter_count(), 1u);
}

TEST(SubscriptionRegistry, ShareGroupMembersShareOneCounter) {
    SubscriptionRegistry r;
    r.subscribe("a", rec("x", "g"));
    r.subscribe("b/+", rec("y", "g"));
    r.subscribe("a", rec("z", "h"));
    const auto s = r.snapshot();
    const auto& gx = s->index.entry("a")->groups();
    ASSERT_EQ(gx.size(), 2u);
    // The counter belongs to the group name, not to the filter: x under "a" and y under "b/+" have
    // the same one.
    EXPECT_EQ(gx[0].members[0]->group_counter, s->index.entry("b/+")->groups()[0].members[0]->group_counter);
    EXPECT_NE(gx[0].members[0]->group_counter, gx[1].members[0]->group_counter);
}

// The snapshot cell the registry publishes through.

std::shared_ptr<const int> snapshot_value(int v) { return std::make_shared<const int>(v); }

// A lease kept by its thread never outlives a store: the next lease has the
// stored value, whichever cell the thread leased from last.
TEST(SnapshotCell, ALeaseHasTheLastStoredValue) {
    // Two cells of one type, used in turn on one thread, so that a lease kept from one could be
    // mistaken for the other's.
    SnapshotCell<int> a(snapshot_value(1));
    SnapshotCell<int> b(snapshot_value(10));
    for (int round = 0; round < 3; ++round) {
        auto la = a.lease();
        EXPECT_EQ(*la.value, 1 + round);
        // Ending the lease lets the thread keep it for the next one.
        a.end(std::move(la));
        auto lb = b.lease();
        EXPECT_EQ(*lb.value, 10) << "not the other cell's value";
        b.end(std::move(lb));
        auto again = a.lease();
        EXPECT_EQ(*again.value, 1 + round) << "kept between leases";
        a.end(std::move(again));
        // Sets up the next round: round 0 stores 2, which round 1 expects as 1 + round.
        a.store(snapshot_value(2 + round));
    }
}

// A lease taken while another is out (routing inside routing) loads afresh,
// and the value the outer one holds stays alive until it ends.
TEST(SnapshotCell, ANestedLeaseLeavesTheOuterOneItsValue) {
    SnapshotCell<int> cell(snapshot_value(1));
    // Leased and ended once, so that the outer lease below starts from a kept one.
    auto kept = cell.lease();
    cell.end(std::move(kept));
    auto outer = cell.lease();
    cell.store(snapshot_value(2));
    auto inner = cell.lease();
    EXPECT_EQ(*inner.value, 2);
    cell.end(std::move(inner));
    EXPECT_EQ(*outer.value, 1);
    // The outer lease ends last and brings back the old value 1; the next lease must still give 2.
    cell.end(std::move(outer));
    EXPECT_EQ(*cell.lease().value, 2);
}

// Another thread's store is seen by this thread's next lease.
TEST(SnapshotCell, AStoreOnAnotherThreadEndsTheKeptLease) {
    SnapshotCell<int> cell(snapshot_value(1));
    cell.end(cell.lease());
    // The join orders the store before the lease below, so the result does not depend on timing.
    std::thread([&] { cell.store(snapshot_value(2)); }).join();
    EXPECT_EQ(*cell.lease().value, 2);
}

}  // namespace
}  // namespace quenlo::broker::router
