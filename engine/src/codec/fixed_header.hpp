#pragma once
// The fixed header at the front of every packet: type and flags byte, then the
// Remaining Length as a Variable Byte Integer of one to four bytes.

#include <cstdint>
#include <optional>
#include <span>

#include "error/mqtt_error.hpp"

namespace quenlo::codec {

struct FixedHeader {
    std::uint8_t first_byte = 0;
    std::uint32_t remaining_length = 0;
    std::uint8_t header_length = 0;  // 2 to 5

    std::uint8_t type() const { return first_byte >> 4; }
    std::uint8_t flags() const { return first_byte & 0x0F; }
    std::size_t packet_length() const { return header_length + std::size_t{remaining_length}; }
};

// Looks for a complete fixed header at the front of `bytes`, checking in this
// order (the order of the broker's packet reader):
//   1. fewer than 2 bytes: none yet (incomplete);
//   2. scans at most 5 length positions for a byte without 0x80: the bytes end
//      first: none yet; the fifth also has 0x80: MalformedPacket
//      "Invalid remaining length encoding";
//   3. packet type 0: InvalidPacketType(0);
//   4. a length that took all five positions: MalformedPacket
//      "Variable integer overflow".
// The largest Remaining Length accepted is therefore 268,435,455.
Result<std::optional<FixedHeader>> parse_fixed_header(std::span<const std::uint8_t> bytes);

}  // namespace quenlo::codec
