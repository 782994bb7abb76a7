#pragma once
// A set of delivery slots as a bit set: slot s is present when bit (s % 64)
// of word (s / 64) is set. The fast delivery path walks the union of two sets
// (the exact topic's subscribers and the "#" subscribers), so a client in
// both gets one copy.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlo::broker::router {

class SlotSet {
public:
    void add(std::uint32_t slot) {
        const std::size_t w = slot / 64;
        if (words_.size() <= w) words_.resize(w + 1, 0);
        words_[w] |= std::uint64_t{1} << (slot % 64);
    }
    void remove(std::uint32_t slot) {
        const std::size_t w = slot / 64;
        if (w < words_.size()) words_[w] &= ~(std::uint64_t{1} << (slot % 64));
    }
    bool contains(std::uint32_t slot) const {
        const std::size_t w = slot / 64;
        return w < words_.size() && (words_[w] >> (slot % 64)) & 1u;
    }
    bool empty() const {
        for (std::uint64_t w : words_)
            if (w != 0) return false;
        return true;
    }
    const std::vector<std::uint64_t>& words() const { return words_; }

    // Calls fn(slot) for every slot of a ∪ b in increasing order; either set may be null.
    template <typename Fn>
    static void for_each_in_union(const SlotSet* a, const SlotSet* b, Fn&& fn) {
        const std::size_t na = a ? a->words_.size() : 0;
        const std::size_t nb = b ? b->words_.size() : 0;
        const std::size_t n = na > nb ? na : nb;
        for (std::size_t w = 0; w < n; ++w) {
            std::uint64_t bits = (w < na ? a->words_[w] : 0) | (w < nb ? b->words_[w] : 0);
            while (bits != 0) {
                const int bit = std::countr_zero(bits);
                bits &= bits - 1;
                fn(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(bit)));
            }
        }
    }

private:
    std::vector<std::uint64_t> words_;
};

}  // namespace quenlo::broker::router
