#pragma once
// Everything the router knows about one topic filter: its records in
// insertion order, and the views routing needs precomputed so that a message
// does no per-filter sorting: the plain records, the records grouped by share
// group, and - when every record is simple - the slot set of the fast path.
// Immutable once published.
//
// A change makes a new entry that shares almost everything with the old one,
// so that a popular filter does not cost its whole list per SUBSCRIBE:
//   records   chunks of up to 64 positions; a change copies the chunk list
//             (one pointer per 64 records) and the one chunk it touches. Every
//             chunk but the last is full and the last holds just the positions
//             in use, so a filter with one record costs one record's room, not
//             64. A removed record leaves an empty position, skipped by every
//             walk; the list is compacted once the empty positions outnumber
//             the records.
//   by slot   the positions of each client's records (persistent map by the
//             client's delivery slot), so a record is found without a scan;
//             made only once the list passes kScanLimit positions (a short
//             list is scanned: most filters have one subscriber).
//   groups    rebuilt only when a shared record changes.
//   slots     the fast path's bit set, one bit set or cleared per change.
//
//   FilterEntryPtr e = FilterEntry::empty();
//   auto [next, added] = e->with(record);           // e unchanged
//   auto [rest, removed] = next->without(slot, [](const Subscription&) { return true; });

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/router/persistent_map.hpp"
#include "broker/router/slot_set.hpp"
#include "broker/router/subscription.hpp"

namespace quenlo::broker::router {

struct ShareGroup {
    std::string name;
    std::vector<SubscriptionPtr> members;  // in list order
};

class FilterEntry;
using FilterEntryPtr = std::shared_ptr<const FilterEntry>;

// The records of one filter in insertion order, empty positions skipped.
class RecordList {
public:
    static constexpr std::uint32_t kChunk = 64;
    // A chunk's records; its length is implied by its place (see chunk_size).
    using Chunk = std::shared_ptr<const SubscriptionPtr[]>;

    // Walks the records; with `plain_only`, the ones without a share group.
    class Iterator {
    public:
        Iterator(const RecordList* list, std::uint32_t pos, bool plain_only)
            : list_(list), pos_(pos), plain_only_(plain_only) {
            skip();
        }
        const SubscriptionPtr& operator*() const { return list_->at(pos_); }
        const SubscriptionPtr* operator->() const { return &list_->at(pos_); }
        Iterator& operator++() {
            ++pos_;
            skip();
            return *this;
        }
        bool operator==(const Iterator& o) const { return pos_ == o.pos_; }

    private:
        void skip() {
            while (pos_ < list_->end_) {
                const SubscriptionPtr& r = list_->at(pos_);
                if (r && !(plain_only_ && r->share_group)) break;
                ++pos_;
            }
        }
        const RecordList* list_;
        std::uint32_t pos_;
        bool plain_only_;
    };

    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    Iterator begin() const { return {this, 0, false}; }
    Iterator end() const { return {this, end_, false}; }
    // The i-th record: a walk, for tests and diagnostics.
    const SubscriptionPtr& operator[](std::size_t i) const;

private:
    friend class FilterEntry;
    friend class PlainRecords;

    const SubscriptionPtr& at(std::uint32_t pos) const { return chunks_[pos / kChunk][pos % kChunk]; }
    std::uint32_t push_back(SubscriptionPtr record);
    void set(std::uint32_t pos, SubscriptionPtr record);
    // Positions held by chunk c: kChunk but for the last chunk.
    std::uint32_t chunk_size(std::size_t c) const {
        return c + 1 < chunks_.size() ? kChunk : end_ - static_cast<std::uint32_t>(c) * kChunk;
    }
    // A copy of chunk c, `size` long (the old length, or one more).
    std::shared_ptr<SubscriptionPtr[]> copy_chunk(std::size_t c, std::uint32_t size) const;

    std::vector<Chunk> chunks_;
    std::uint32_t end_ = 0;   // positions in use, empty ones included
    std::uint32_t live_ = 0;  // records
};

// The records without a share group, as a range.
class PlainRecords {
public:
    PlainRecords(const RecordList& list, std::size_t count) : list_(list), count_(count) {}
    RecordList::Iterator begin() const { return {&list_, 0, true}; }
    RecordList::Iterator end() const { return {&list_, list_.end_, true}; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    const RecordList& list_;
    std::size_t count_;
};

class FilterEntry {
public:
    FilterEntry() = default;
    explicit FilterEntry(std::vector<SubscriptionPtr> records);

    // The entry with `record` appended, or put in place of the record of the
    // same client, flow and share group; and whether it was appended.
    std::pair<FilterEntryPtr, bool> with(SubscriptionPtr record) const;
    // The entry without the records of this slot's client for which `drop`
    // holds (nullptr when none is left), and how many went (0: unchanged).
    std::pair<FilterEntryPtr, std::size_t> without(std::uint32_t slot,
                                                   const std::function<bool(const Subscription&)>& drop) const;

    const RecordList& records() const { return records_; }
    PlainRecords plain() const { return {records_, records_.size() - shared_count_}; }
    const std::vector<ShareGroup>& groups() const { return groups_ ? *groups_ : kNoGroups; }
    // Present when the list is not empty and every record is simple.
    const SlotSet* fast_slots() const {
        return (records_.size() > 0 && non_simple_ == 0) ? &slots_ : nullptr;
    }

private:
    // Lists up to this many positions long find a client's records by a scan.
    static constexpr std::uint32_t kScanLimit = 8;
    using Positions = std::shared_ptr<const std::vector<std::uint32_t>>;
    struct SlotHash {
        std::size_t operator()(std::uint32_t s) const noexcept { return s; }
    };

    void append(SubscriptionPtr record);
    // The positions of the slot's records, in list order.
    std::vector<std::uint32_t> positions_of(std::uint32_t slot) const;
    bool indexed() const { return records_.end_ > kScanLimit; }
    void remove_at(std::uint32_t pos, const Subscription& record);
    void count(const Subscription& r, int delta);
    // Clears the slot's fast-path bit unless a simple record at one of the positions still holds it.
    void drop_slot_unless_held(std::uint32_t slot, const std::vector<std::uint32_t>& positions);
    void rebuild_groups();
    // A copy without the empty positions, when they outnumber the records.
    void compact_if_sparse();

    static const std::vector<ShareGroup> kNoGroups;

    RecordList records_;
    PersistentMap<std::uint32_t, Positions, SlotHash> by_slot_;
    std::shared_ptr<const std::vector<ShareGroup>> groups_;
    SlotSet slots_;  // slots of the simple records
    std::size_t non_simple_ = 0;
    std::size_t shared_count_ = 0;
};

}  // namespace quenlo::broker::router
