/*
 * Hands out identifiers from a moving cursor over a bitset of busy ones, with one mutex guarding
 * the bitset, cursor and count.
 */
#include "client/packet_id_allocator.hpp"

#include "client/client_errors.hpp"

namespace quenlo::client {

Result<std::uint16_t> PacketIdAllocator::allocate() {
    std::lock_guard lock(mutex_);
    // With fewer than 65535 busy, a free identifier exists, so the loop below ends.
    if (count_ >= 65535) return fail(packet_id_exhausted());
    for (;;) {
        const std::uint16_t id = next_;
        next_ = id == 65535 ? 1 : static_cast<std::uint16_t>(id + 1);
        if (!busy_[id]) {
            busy_[id] = true;
            ++count_;
            return id;
        }
    }
}

void PacketIdAllocator::release(std::uint16_t id) {
    std::lock_guard lock(mutex_);
    // Ignoring zero and identifiers already free keeps count_ equal to the number of set bits.
    if (id != 0 && busy_[id]) {
        busy_[id] = false;
        --count_;
    }
}

bool PacketIdAllocator::in_flight(std::uint16_t id) const {
    std::lock_guard lock(mutex_);
    return busy_[id];
}

std::size_t PacketIdAllocator::in_flight_count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace quenlo::client
