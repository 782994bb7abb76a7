/*
 * Derives changed indexes from an existing one and collects the entries a topic reaches. An edit
 * looks up the filter's current entry, has it build a changed one, and passes that to
 * with_entry(), which puts it into a copy of the index. The index edited is only read, so its
 * readers need no lock.
 */
#include "broker/router/subscription_index.hpp"

#include <string>

namespace quenlo::broker::router {

std::pair<SubscriptionIndex, bool> SubscriptionIndex::with_record(std::string_view filter,
                                                                  SubscriptionPtr record) const {
    const bool wildcard = is_wildcard_filter(filter);
    const FilterEntryPtr* old = find(filter, wildcard);
    auto [entry, added] = old ? (*old)->with(std::move(record)) : FilterEntry().with(std::move(record));
    return {with_entry(filter, wildcard, std::move(entry)), added};
}

std::pair<SubscriptionIndex, std::size_t> SubscriptionIndex::without_records(
    std::string_view filter, std::uint32_t slot, const std::function<bool(const Subscription&)>& drop) const {
    const bool wildcard = is_wildcard_filter(filter);
    const FilterEntryPtr* old = find(filter, wildcard);
    if (!old) return {*this, 0};
    auto [entry, removed] = (*old)->without(slot, drop);
    if (removed == 0) return {*this, 0};
    return {with_entry(filter, wildcard, std::move(entry)), removed};
}

std::pair<SubscriptionIndex, std::size_t> SubscriptionIndex::without_records(
    std::string_view filter, const std::function<bool(const Subscription&)>& drop) const {
    const bool wildcard = is_wildcard_filter(filter);
    const FilterEntryPtr* old = find(filter, wildcard);
    if (!old) return {*this, 0};
    std::vector<SubscriptionPtr> kept;
    kept.reserve((*old)->records().size());
    for (const SubscriptionPtr& r : (*old)->records())
        if (!drop(*r)) kept.push_back(r);
    const std::size_t removed = (*old)->records().size() - kept.size();
    if (removed == 0) return {*this, 0};
    // A null entry tells with_entry() to erase the filter, so an emptied list is never stored.
    FilterEntryPtr entry = kept.empty() ? nullptr : std::make_shared<const FilterEntry>(std::move(kept));
    return {with_entry(filter, wildcard, std::move(entry)), removed};
}

SubscriptionIndex SubscriptionIndex::with_entry(std::string_view filter, bool wildcard, FilterEntryPtr entry) const {
    SubscriptionIndex next = *this;
    if (!wildcard) {
        next.exact_ = entry ? exact_.set(std::string(filter), std::move(entry)) : exact_.erase(filter);
        return next;
    }
    // Must look at the old trie: the count moves only when the filter appears or disappears, so
    // replacing an entry leaves it alone.
    const bool had = find(filter, true) != nullptr;
    if (had != (entry != nullptr)) next.wildcard_count_ = entry ? wildcard_count_ + 1 : wildcard_count_ - 1;
    next.trie_ = trie_with_filter(trie_, filter, std::move(entry));
    const TrieNode* root = next.trie_.get();
    // Set only when "#" is all the root holds. Adding "a/+" gives the root a child and turns this
    // null; removing "a/+" again restores it.
    next.all_topics_ =
        (root && !root->ends_here && !root->plus && root->children.empty()) ? root->multi_level : nullptr;
    return next;
}

const FilterEntry* SubscriptionIndex::entry(std::string_view filter) const {
    const FilterEntryPtr* e = find(filter, is_wildcard_filter(filter));
    return e ? e->get() : nullptr;
}

void SubscriptionIndex::wildcard_matches(std::string_view topic, Matches& out) const {
    if (!trie_) return;
    const TopicLevels levels(topic);
    // The flag carries the "$" rule: "#" and "+/b" do not reach "$SYS/b".
    trie_match(trie_.get(), levels, !topic.empty() && topic.front() == '$',
               [&](const FilterEntry& e) { out.push(&e); });
}

// Appends without clearing, and `out` points into this index's entries, so they must outlive it.
void SubscriptionIndex::match(std::string_view topic, Matches& out) const {
    if (const FilterEntry* e = exact_entry(topic)) out.push(e);
    wildcard_matches(topic, out);
}

}  // namespace quenlo::broker::router
