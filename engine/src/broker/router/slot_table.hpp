#pragma once
// The delivery slots: slot s names the connection (outbox and outbound-rate
// window) of the client that owns s while that client is connected.
// Subscription records carry their client's slot number, so routing reaches a
// subscriber's channel by one index, with no lookup by client id.
//
// The table lives beside the router's snapshots, not in them: one cell per
// slot, changed in place by the registry's writer, so that a connect or a
// disconnect writes one cell instead of copying a table of every client.
// Each cell says from which snapshot version on it holds (`from`) and, for a
// connection that has ended, from which version on it no longer does
// (`until`). A reader asks for a slot as of its snapshot's version:
//
//   from <= v < until     the connection the snapshot's client table names
//   from <= v, v >= until not connected at v
//   v < from              unknown: the cell changed since (a reconnect, a
//                         take-over, or the slot went to another client);
//                         the caller asks the snapshot's client table
//
// So a slot number taken from a snapshot never reaches another client's
// connection, even while slots are freed and reused concurrently. The
// connection a cell points at is owned by the snapshots' client tables
// (ClientInfo::connection); a reader dereferences it only while the cell
// says its own snapshot holds it, and that snapshot keeps it alive.
//
// The writer (under the registry's lock) writes a cell before it publishes
// the snapshot of that version; readers read a cell as a sequence lock.
// Cells live in chunks that are allocated when first needed and freed with
// the table, so their addresses never change.
//
// Thread safety: at() from any thread; assign() and close() from one writer at a time.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "broker/router/client_outbox.hpp"
#include "runtime/detail/cpu_relax.hpp"

namespace quenlo::broker::router {

// One registration: the outbox of a connected client.
struct SlotEntry {
    std::shared_ptr<ClientOutbox> outbox;
};

class SlotTable {
public:
    static constexpr std::uint32_t kChunk = 1024;
    static constexpr std::uint32_t kChunks = 4096;  // 4 Mi slots
    static constexpr std::uint64_t kOpen = UINT64_MAX;

    SlotTable() {
        for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
    }
    ~SlotTable() {
        for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
    }
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;

    struct Seen {
        const SlotEntry* entry = nullptr;  // connected at the version asked for
        bool known = true;                 // false: the cell changed after that version
    };
    Seen at(std::uint32_t slot, std::uint64_t version) const {
        const std::uint32_t c = slot / kChunk;
        const Cell* chunk = c < kChunks ? chunks_[c].load(std::memory_order_acquire) : nullptr;
        if (!chunk) return {};
        const Cell& cell = chunk[slot % kChunk];
        const SlotEntry* entry = nullptr;
        std::uint64_t from = 0, until = 0;
        for (;;) {
            const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
            if (seq & 1u) {
                runtime::detail::cpu_relax();
                continue;
            }
            entry = cell.entry.load(std::memory_order_relaxed);
            from = cell.from.load(std::memory_order_relaxed);
            until = cell.until.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (cell.seq.load(std::memory_order_relaxed) == seq) break;
        }
        if (version < from) return {nullptr, false};
        return {version < until ? entry : nullptr, true};
    }

    // From `version` on, the slot's client is connected through `entry`
    // (null: it holds the slot but is not connected). Called when a slot
    // gets its client and on every registration of a client that holds one.
    void assign(std::uint32_t slot, const SlotEntry* entry, std::uint64_t version) {
        write(cell(slot), entry, version, kOpen);
    }
    // From `version` on, the slot's client is no longer connected.
    void close(std::uint32_t slot, std::uint64_t version) {
        Cell& c = cell(slot);
        write(c, c.entry.load(std::memory_order_relaxed), c.from.load(std::memory_order_relaxed), version);
    }

private:
    struct Cell {
        std::atomic<std::uint64_t> seq{0};  // odd while the writer changes the cell
        std::atomic<const SlotEntry*> entry{nullptr};
        std::atomic<std::uint64_t> from{0};
        std::atomic<std::uint64_t> until{0};
    };

    Cell& cell(std::uint32_t slot) {
        const std::uint32_t c = slot / kChunk;
        if (c >= kChunks) throw std::length_error("more clients than delivery slots");
        Cell* chunk = chunks_[c].load(std::memory_order_relaxed);
        if (!chunk) {
            chunk = new Cell[kChunk];
            chunks_[c].store(chunk, std::memory_order_release);
        }
        return chunk[slot % kChunk];
    }
    static void write(Cell& c, const SlotEntry* entry, std::uint64_t from, std::uint64_t until) {
        const std::uint64_t seq = c.seq.load(std::memory_order_relaxed);
        c.seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        c.entry.store(entry, std::memory_order_relaxed);
        c.from.store(from, std::memory_order_relaxed);
        c.until.store(until, std::memory_order_relaxed);
        c.seq.store(seq + 2, std::memory_order_release);
    }

    std::array<std::atomic<Cell*>, kChunks> chunks_;
};

}  // namespace quenlo::broker::router
