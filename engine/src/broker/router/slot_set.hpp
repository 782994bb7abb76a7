#pragma once
// A set of delivery slots as a bit set: slot s is present when bit (s % 64)
// of word (s / 64) is set. Only the words from the lowest slot's to the
// highest slot's are kept (`first_` is the number of the first one), so a
// filter that only the client in slot 20 000 holds costs one word, not 313.
// The fast delivery path walks the union of two sets (the exact topic's
// subscribers and the "#" subscribers), so a client in both gets one copy.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlo::broker::router {

class SlotSet {
public:
    void add(std::uint32_t slot) {
        const std::size_t w = slot / 64;
        if (words_.empty()) {
            first_ = w;
            words_.assign(1, 0);
        } else if (w < first_) {
            words_.insert(words_.begin(), first_ - w, 0);
            first_ = w;
        } else if (w >= first_ + words_.size()) {
            words_.resize(w - first_ + 1, 0);
        }
        words_[w - first_] |= std::uint64_t{1} << (slot % 64);
    }
    void remove(std::uint32_t slot) {
        const std::size_t w = slot / 64;
        if (w >= first_ && w < first_ + words_.size()) words_[w - first_] &= ~(std::uint64_t{1} << (slot % 64));
    }
    bool contains(std::uint32_t slot) const { return (word(slot / 64) >> (slot % 64)) & 1u; }
    bool empty() const {
        return std::all_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w == 0; });
    }
    // Words kept, for tests of the layout.
    std::size_t word_count() const { return words_.size(); }

    // Calls fn(slot) for every slot of a ∪ b in increasing order; either set may be null.
    template <typename Fn>
    static void for_each_in_union(const SlotSet* a, const SlotSet* b, Fn&& fn) {
        if (a && a->words_.empty()) a = nullptr;
        if (b && b->words_.empty()) b = nullptr;
        if (!a && !b) return;
        const std::size_t lo = std::min(a ? a->first_ : b->first_, b ? b->first_ : a->first_);
        const std::size_t hi = std::max(a ? a->end() : 0, b ? b->end() : 0);
        for (std::size_t w = lo; w < hi; ++w) {
            std::uint64_t bits = (a ? a->word(w) : 0) | (b ? b->word(w) : 0);
            while (bits != 0) {
                const int bit = std::countr_zero(bits);
                bits &= bits - 1;
                fn(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(bit)));
            }
        }
    }

private:
    std::size_t end() const { return first_ + words_.size(); }
    std::uint64_t word(std::size_t w) const {
        return (w >= first_ && w < end()) ? words_[w - first_] : 0;
    }

    std::size_t first_ = 0;
    std::vector<std::uint64_t> words_;
};

}  // namespace quenlo::broker::router
