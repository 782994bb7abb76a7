#pragma once
// A counter that many threads bump at once without sharing a cache line:
// each thread adds to a slot of its own (one of kSlots, dealt out in turn as
// threads first use one), and a read sums the slots. For counters bumped per
// message on every worker thread and read now and then: one atomic counter
// that every thread writes moves its cache line from core to core on each
// bump.
//
//   SpreadCount received;
//   received.fetch_add(1);        // from any thread
//   std::uint64_t n = received;   // the sum, as an atomic would read
//
// A read is not a snapshot: a bump on another thread meanwhile may or may
// not be in it. Storing a value (tests, a reset) is not atomic with bumps
// made meanwhile.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quenlo::runtime {

class SpreadCount {
public:
    static constexpr std::size_t kSlots = 16;

    SpreadCount() = default;
    SpreadCount(const SpreadCount&) = delete;
    SpreadCount& operator=(const SpreadCount&) = delete;

    // The order is accepted as an atomic's is; each slot is bumped relaxed.
    void fetch_add(std::uint64_t n, std::memory_order = std::memory_order_relaxed) noexcept {
        slots_[own_slot()].value.fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t load(std::memory_order = std::memory_order_relaxed) const noexcept {
        std::uint64_t sum = 0;
        for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
        return sum;
    }
    operator std::uint64_t() const noexcept { return load(); }  // NOLINT: reads as an atomic does
    void store(std::uint64_t value) noexcept {
        for (Slot& s : slots_) s.value.store(0, std::memory_order_relaxed);
        slots_[0].value.store(value, std::memory_order_relaxed);
    }
    SpreadCount& operator=(std::uint64_t value) noexcept {
        store(value);
        return *this;
    }

private:
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> value{0};
    };
    static std::size_t own_slot() noexcept {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slot;
    }

    std::array<Slot, kSlots> slots_{};
};

}  // namespace quenlo::runtime
