#include "broker/router/filter_entry.hpp"

#include <algorithm>

namespace quenlo::broker::router {

FilterEntry::FilterEntry(std::vector<SubscriptionPtr> records) : records_(std::move(records)) {
    fast_ = !records_.empty();
    for (const SubscriptionPtr& r : records_) {
        if (!r->share_group) {
            plain_.push_back(r);
        } else {
            auto g = std::find_if(groups_.begin(), groups_.end(),
                                  [&](const ShareGroup& sg) { return sg.name == *r->share_group; });
            if (g == groups_.end()) g = groups_.insert(groups_.end(), ShareGroup{*r->share_group, {}});
            g->members.push_back(r);
        }
        if (!r->simple()) fast_ = false;
    }
    if (fast_)
        for (const SubscriptionPtr& r : records_) slots_.add(r->slot);
}

}  // namespace quenlo::broker::router
