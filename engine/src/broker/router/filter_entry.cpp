/*
 * Edits one topic filter's record list by copy on write. The two public changes, with and without,
 * copy the whole entry, which shares chunks, position map and groups through pointers, and then
 * alter just the copy, so a reader holding the older entry sees no change. An edit has to keep the
 * record list, the two counters, the slot set, the position index and the groups in step.
 * Compaction comes last in a removal because it renumbers the positions the other steps use.
 */
#include "broker/router/filter_entry.hpp"

#include <algorithm>

namespace quenlo::broker::router {

// groups() hands this out by reference when an entry has no shared record, so it must outlive the
// entries.
const std::vector<ShareGroup> FilterEntry::kNoGroups;

// The index counts records, not positions, and must be below size(): nothing stops the walk at the
// end.
const SubscriptionPtr& RecordList::operator[](std::size_t i) const {
    Iterator it = begin();
    for (; i > 0; --i) ++it;
    return *it;
}

// The new array starts out null, so positions beyond the old chunk's length are empty. A c one
// past the last chunk yields a wholly empty chunk. The size must not be below the old length.
std::shared_ptr<SubscriptionPtr[]> RecordList::copy_chunk(std::size_t c, std::uint32_t size) const {
    auto chunk = std::make_shared<SubscriptionPtr[]>(size);
    if (c < chunks_.size()) std::copy_n(chunks_[c].get(), chunk_size(c), chunk.get());
    return chunk;
}

// With 70 positions in use, the record goes to chunk 1, index 6, and that chunk is copied from 6
// to 7 long. With 64 in use, c is 1 and equals the chunk count, so a new chunk is added.
std::uint32_t RecordList::push_back(SubscriptionPtr record) {
    const std::uint32_t pos = end_;
    const std::size_t c = pos / kChunk;
    // The last chunk grows by one position: copied anyway, as it may be shared with older entries.
    auto chunk = copy_chunk(c, pos % kChunk + 1);
    if (record) ++live_;
    chunk[pos % kChunk] = std::move(record);
    if (c < chunks_.size())
        chunks_[c] = std::move(chunk);
    else
        chunks_.push_back(std::move(chunk));
    // Raised last, because copy_chunk works out the last chunk's old length from end_.
    ++end_;
    return pos;
}

// A null record empties the position. end_ stays as it is, so the positions held in by_slot_
// remain valid.
void RecordList::set(std::uint32_t pos, SubscriptionPtr record) {
    // Copy on write: the chunk may be shared with older entries that readers still hold.
    const std::size_t c = pos / kChunk;
    auto chunk = copy_chunk(c, chunk_size(c));
    SubscriptionPtr& slot = chunk[pos % kChunk];
    if (slot) --live_;
    if (record) ++live_;
    slot = std::move(record);
    chunks_[c] = std::move(chunk);
}

FilterEntry::FilterEntry(std::vector<SubscriptionPtr> records) {
    for (SubscriptionPtr& r : records) append(std::move(r));
    rebuild_groups();
}

// A delta of -1 becomes the largest size_t, and the unsigned sum wraps round to one less.
void FilterEntry::count(const Subscription& r, int delta) {
    if (!r.simple()) non_simple_ += static_cast<std::size_t>(delta);
    if (r.share_group) shared_count_ += static_cast<std::size_t>(delta);
}

// Does not look for a record of the same identity and leaves the groups alone; callers see to
// both.
void FilterEntry::append(SubscriptionPtr record) {
    const std::uint32_t slot = record->slot;
    if (record->simple()) slots_.add(slot);
    count(*record, 1);
    const std::uint32_t pos = records_.push_back(std::move(record));
    if (!indexed()) return;
    // True at the ninth position: positions 0 to 7 are indexed here, and the new one, 8, by the
    // code below.
    if (records_.end_ == kScanLimit + 1) {
        // The list has just outgrown the scan: index every position.
        for (std::uint32_t p = 0; p < pos; ++p) {
            const SubscriptionPtr& r = records_.at(p);
            if (!r) continue;
            std::vector<std::uint32_t> positions;
            if (const Positions* old = by_slot_.find(r->slot)) positions = **old;
            positions.push_back(p);
            by_slot_ = by_slot_.set(r->slot, std::make_shared<const std::vector<std::uint32_t>>(std::move(positions)));
        }
    }
    std::vector<std::uint32_t> positions;
    // The stored vector may be shared with older entries, so it is copied, extended and put back
    // as a new one.
    if (const Positions* old = by_slot_.find(slot)) positions = **old;
    positions.push_back(pos);
    by_slot_ = by_slot_.set(slot, std::make_shared<const std::vector<std::uint32_t>>(std::move(positions)));
}

std::vector<std::uint32_t> FilterEntry::positions_of(std::uint32_t slot) const {
    if (indexed()) {
        const Positions* positions = by_slot_.find(slot);
        return positions ? **positions : std::vector<std::uint32_t>{};
    }
    std::vector<std::uint32_t> out;
    for (std::uint32_t p = 0; p < records_.end_; ++p) {
        const SubscriptionPtr& r = records_.at(p);
        if (r && r->slot == slot) out.push_back(p);
    }
    return out;
}

// Leaves the slot set, the index and the groups for the caller to update.
void FilterEntry::remove_at(std::uint32_t pos, const Subscription& record) {
    count(record, -1);
    records_.set(pos, nullptr);
}

std::pair<FilterEntryPtr, bool> FilterEntry::with(SubscriptionPtr record) const {
    auto next = std::make_shared<FilterEntry>(*this);
    // Stays valid after the move below, since the new entry's list then owns the record.
    const Subscription& r = *record;
    const std::vector<std::uint32_t> positions = positions_of(r.slot);
    for (std::uint32_t pos : positions) {
        const SubscriptionPtr& old = records_.at(pos);
        if (!old->same_identity(r)) continue;
        const bool groups_change = old->share_group.has_value() || r.share_group.has_value();
        next->count(*old, -1);
        next->count(r, 1);
        // The position is kept, so by_slot_ needs no change. This must precede the slot check
        // below, which reads the new entry's records.
        next->records_.set(pos, std::move(record));
        if (r.simple())
            next->slots_.add(r.slot);
        else if (old->simple())
            next->drop_slot_unless_held(r.slot, positions);
        if (groups_change) next->rebuild_groups();
        return {std::move(next), false};
    }
    const bool shared = r.share_group.has_value();
    next->append(std::move(record));
    if (shared) next->rebuild_groups();
    return {std::move(next), true};
}

// A null entry has two meanings, told apart by the count: with 0 nothing matched and the old entry
// stands, otherwise the last record went.
std::pair<FilterEntryPtr, std::size_t> FilterEntry::without(
    std::uint32_t slot, const std::function<bool(const Subscription&)>& drop) const {
    const std::vector<std::uint32_t> positions = positions_of(slot);
    if (positions.empty()) return {nullptr, 0};
    auto next = std::make_shared<FilterEntry>(*this);
    std::vector<std::uint32_t> kept;
    std::size_t removed = 0;
    bool groups_change = false;
    bool simple_removed = false;
    for (std::uint32_t pos : positions) {
        const SubscriptionPtr& r = records_.at(pos);
        if (!drop(*r)) {
            kept.push_back(pos);
            continue;
        }
        groups_change = groups_change || r->share_group.has_value();
        simple_removed = simple_removed || r->simple();
        next->remove_at(pos, *r);
        ++removed;
    }
    if (removed == 0) return {nullptr, 0};
    if (simple_removed) next->drop_slot_unless_held(slot, kept);
    // Emptied positions must leave the index, as callers of positions_of dereference what they
    // find there. Removal does not change end_, so this entry and the copy agree on being indexed.
    if (indexed())
        next->by_slot_ = kept.empty() ? next->by_slot_.erase(slot)
                                      : next->by_slot_.set(slot, std::make_shared<const std::vector<std::uint32_t>>(kept));
    if (next->records_.empty()) return {nullptr, removed};
    if (groups_change) next->rebuild_groups();
    next->compact_if_sparse();
    return {std::move(next), removed};
}

void FilterEntry::drop_slot_unless_held(std::uint32_t slot, const std::vector<std::uint32_t>& positions) {
    const bool held = std::any_of(positions.begin(), positions.end(), [&](std::uint32_t p) {
        const SubscriptionPtr& r = records_.at(p);
        return r && r->simple();
    });
    if (!held) slots_.remove(slot);
}

// Builds a fresh vector, since the old one may be shared with older entries. Groups are ordered by
// their first member in the list.
void FilterEntry::rebuild_groups() {
    if (shared_count_ == 0) {
        groups_.reset();
        return;
    }
    auto groups = std::make_shared<std::vector<ShareGroup>>();
    for (const SubscriptionPtr& r : records_) {
        if (!r->share_group) continue;
        auto g = std::find_if(groups->begin(), groups->end(),
                              [&](const ShareGroup& sg) { return sg.name == *r->share_group; });
        if (g == groups->end()) g = groups->insert(groups->end(), ShareGroup{*r->share_group, {}});
        g->members.push_back(r);
    }
    groups_ = std::move(groups);
}

void FilterEntry::compact_if_sparse() {
    const std::uint32_t empty_positions = records_.end_ - records_.live_;
    // The extra 64 spares short lists frequent compaction: with 10 records it takes 75 empty
    // positions.
    if (empty_positions <= records_.live_ + RecordList::kChunk) return;
    std::vector<SubscriptionPtr> live;
    live.reserve(records_.size());
    for (const SubscriptionPtr& r : records_) live.push_back(r);
    // append fills the list, index, slot set and counters again, so they must start empty. The
    // groups hold pointers rather than positions and stay correct.
    records_ = RecordList{};
    by_slot_ = {};
    slots_ = SlotSet{};
    non_simple_ = 0;
    shared_count_ = 0;
    for (SubscriptionPtr& r : live) append(std::move(r));
}

}  // namespace quenlo::broker::router
