#pragma once
// The delivery slots: slot s holds the outbox (with its outbound-rate window) of
// the client that owns s while that client is connected, and nothing while it
// is not. Subscription records carry their client's slot number, so routing
// reaches a subscriber's channel by one index, with no lookup by client id.
//
// The table is an immutable value of 64-slot chunks: changing one slot copies
// the chunk list (one pointer per 64 slots) and one chunk, and versions share
// everything else. It starts with 64 empty slots and never shrinks.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "broker/router/client_outbox.hpp"

namespace quenlo::broker::router {

struct SlotEntry {
    std::shared_ptr<ClientOutbox> outbox;  // null: the slot's client is not connected
};

class SlotTable {
public:
    static constexpr std::uint32_t kChunk = 64;

    SlotTable() : chunks_(1, std::make_shared<const Chunk>()) {}

    std::uint32_t size() const { return static_cast<std::uint32_t>(chunks_.size()) * kChunk; }

    // The connected client's entry at `slot`, or nullptr (beyond the table or empty).
    const SlotEntry* connected(std::uint32_t slot) const {
        const std::uint32_t c = slot / kChunk;
        if (c >= chunks_.size()) return nullptr;
        const SlotEntry& e = (*chunks_[c])[slot % kChunk];
        return e.outbox ? &e : nullptr;
    }

    // Changes one slot of a writer's own copy of the table: the slot's chunk
    // is copied, the others stay shared with the versions readers hold.
    void set(std::uint32_t slot, SlotEntry entry) {
        const std::uint32_t c = slot / kChunk;
        while (chunks_.size() <= c) chunks_.push_back(std::make_shared<const Chunk>());
        auto chunk = std::make_shared<Chunk>(*chunks_[c]);
        (*chunk)[slot % kChunk] = std::move(entry);
        chunks_[c] = std::move(chunk);
    }

private:
    using Chunk = std::array<SlotEntry, kChunk>;
    std::vector<std::shared_ptr<const Chunk>> chunks_;
};

}  // namespace quenlo::broker::router
