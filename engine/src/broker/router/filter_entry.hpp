#pragma once
// Everything the router knows about one topic filter: its records in
// insertion order, and the views routing needs precomputed so that a message
// does no per-filter sorting: the plain records, the records grouped by share
// group, and - when every record is simple - the slot set of the fast path.
// Built once per change of the filter's list; immutable afterwards.

#include <memory>
#include <string>
#include <vector>

#include "broker/router/slot_set.hpp"
#include "broker/router/subscription.hpp"

namespace quenlo::broker::router {

struct ShareGroup {
    std::string name;
    std::vector<SubscriptionPtr> members;  // in list order
};

class FilterEntry {
public:
    explicit FilterEntry(std::vector<SubscriptionPtr> records);

    const std::vector<SubscriptionPtr>& records() const { return records_; }
    const std::vector<SubscriptionPtr>& plain() const { return plain_; }
    const std::vector<ShareGroup>& groups() const { return groups_; }
    // Present when the list is not empty and every record is simple.
    const SlotSet* fast_slots() const { return fast_ ? &slots_ : nullptr; }

private:
    std::vector<SubscriptionPtr> records_;
    std::vector<SubscriptionPtr> plain_;
    std::vector<ShareGroup> groups_;
    SlotSet slots_;
    bool fast_ = false;
};

using FilterEntryPtr = std::shared_ptr<const FilterEntry>;

}  // namespace quenlo::broker::router
