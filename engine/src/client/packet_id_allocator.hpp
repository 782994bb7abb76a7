#pragma once
// Packet identifiers of one client: handed out 1, 2, ..., 65535, 1, ... and
// never one that is still in flight; released when its exchange ends (PUBACK,
// PUBCOMP, a refusing PUBREC, SUBACK, UNSUBACK, or a time-out).
//
//   PacketIdAllocator ids;
//   auto id = ids.allocate();     // 1
//   ids.release(*id);
//
// When all 65535 are in flight, allocate() fails with "Packet ID exhausted".
// The counter is never reset, not even by a reconnection: an identifier of a
// message queued while disconnected stays its own.
//
// Thread safety: every member may be called from any thread (one short mutex).

#include <bitset>
#include <cstdint>
#include <mutex>

#include "error/mqtt_error.hpp"

namespace quenlo::client {

class PacketIdAllocator {
public:
    Result<std::uint16_t> allocate();
    void release(std::uint16_t id);
    bool in_flight(std::uint16_t id) const;
    std::size_t in_flight_count() const;

private:
    mutable std::mutex mutex_;
    std::bitset<65536> busy_;
    std::uint16_t next_ = 1;
    std::size_t count_ = 0;
};

}  // namespace quenlo::client
