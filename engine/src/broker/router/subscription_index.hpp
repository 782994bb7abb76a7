#pragma once
// Who subscribed to what: an immutable value holding the exact-filter table,
// the wildcard-filter table and the wildcard trie built from it. Every change
// returns a new index that shares all untouched structure with the old one,
// so the router can publish it as a snapshot and readers never lock.
//
// Filters without "+" and "#" live in the exact table and are found by one
// hash lookup of the topic; the others live in the trie alone, which finds
// one by its levels as well as matching topics against all of them.
//
//   SubscriptionIndex idx;
//   auto [next, added] = idx.with_record("a/+", record);   // idx unchanged
//   Matches m; next.match("a/b", m);                       // m holds "a/+"
//
// Filters are assumed valid (the SUBSCRIBE handler checks them) and carry no
// "$share/{group}/" prefix: the share group is a field of the record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/router/filter_entry.hpp"
#include "broker/router/persistent_map.hpp"
#include "broker/router/wildcard_trie.hpp"

namespace quenlo::broker::router {

// True when the filter holds a "+" or "#" anywhere.
inline bool is_wildcard_filter(std::string_view filter) {
    return filter.find_first_of("+#") != std::string_view::npos;
}

// The filters that match one topic, exact filter first, then the wildcard
// filters in walk order. Up to 16 live in place.
class Matches {
public:
    void push(const FilterEntry* e) {
        if (size_ < inline_.size())
            inline_[size_] = e;
        else
            spill_.push_back(e);
        ++size_;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const FilterEntry& operator[](std::size_t i) const {
        return i < inline_.size() ? *inline_[i] : *spill_[i - inline_.size()];
    }
    void clear() {
        size_ = 0;
        spill_.clear();
    }

private:
    // Left uninitialised: only the first size_ are read, and clearing 128
    // bytes per routed message shows in the profile.
    std::array<const FilterEntry*, 16> inline_;
    std::vector<const FilterEntry*> spill_;
    std::size_t size_ = 0;
};

class SubscriptionIndex {
public:
    using Table = PersistentMap<std::string, FilterEntryPtr, StringHash>;

    // Adds `record` to the filter's list, or replaces in place the record of
    // the same client, flow and share group (found by the record's slot).
    // Returns the new index and whether a record was added (false: replaced).
    std::pair<SubscriptionIndex, bool> with_record(std::string_view filter, SubscriptionPtr record) const;

    // Removes from the filter's list every record for which `drop` holds; a
    // list left empty erases the filter. Returns the new index and the number
    // of records removed (the same index when none was). With `slot`, only
    // the records of that slot's client are looked at (no walk of the list).
    std::pair<SubscriptionIndex, std::size_t> without_records(
        std::string_view filter, std::uint32_t slot, const std::function<bool(const Subscription&)>& drop) const;
    std::pair<SubscriptionIndex, std::size_t> without_records(
        std::string_view filter, const std::function<bool(const Subscription&)>& drop) const;

    const Table& exact() const { return exact_; }
    // Calls fn(const FilterEntry&) once per filter of both tables.
    template <typename Fn>
    void for_each_entry(Fn&& fn) const {
        exact_.for_each([&](const std::string&, const FilterEntryPtr& e) { fn(*e); });
        trie_for_each(trie_.get(), fn);
    }
    const TrieNode* trie() const { return trie_.get(); }
    bool wildcard_empty() const { return !trie_; }
    // The entry of an exact filter, or nullptr.
    const FilterEntry* exact_entry(std::string_view topic) const {
        const FilterEntryPtr* e = exact_.find(topic);
        return e ? e->get() : nullptr;
    }
    // The entry of a filter of either table, or nullptr.
    const FilterEntry* entry(std::string_view filter) const;
    // The slot set of the "#" subscribers, present only while the trie holds
    // nothing but "#" and every one of its records is simple.
    const SlotSet* all_topics() const { return all_topics_ ? all_topics_->fast_slots() : nullptr; }
    // Number of filters (not records) in both tables.
    std::size_t filter_count() const { return exact_.size() + wildcard_count_; }

    // Appends the wildcard filters that match the topic, in walk order.
    void wildcard_matches(std::string_view topic, Matches& out) const;
    // Appends the exact filter equal to the topic, then the wildcard matches.
    void match(std::string_view topic, Matches& out) const;

private:
    SubscriptionIndex with_entry(std::string_view filter, bool wildcard, FilterEntryPtr entry) const;
    const FilterEntryPtr* find(std::string_view filter, bool wildcard) const {
        return wildcard ? trie_find(trie_.get(), filter) : exact_.find(filter);
    }

    Table exact_;
    TrieNodePtr trie_;
    std::size_t wildcard_count_ = 0;
    FilterEntryPtr all_topics_;
};

}  // namespace quenlo::broker::router
