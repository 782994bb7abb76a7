#pragma once
// One decoding attempt on a connection's read buffer: the decode step of
// `read_packet`, and what the connection uses to take further packets that a
// read already delivered, without reading again.

#include <cstddef>
#include <optional>

#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "transport/packet_io/read_buffer.hpp"

namespace quenlo::transport::packet_io {

// A packet (its bytes removed from the buffer), none when the buffer does not
// hold a whole packet yet (buffer untouched), or an error. In this order:
// the fixed-header checks of codec::parse_fixed_header; a Remaining Length
// above `max_packet_size`: PacketTooLarge with the Remaining Length and the
// maximum (the header's own bytes do not count, equal is accepted); not all
// of the packet buffered: none; otherwise the packet leaves the buffer and
// its body is decoded (a body error comes after the bytes are gone).
// Errors before the body decode leave the buffer as it was.
Result<std::optional<codec::Packet>> try_decode_packet(ReadBuffer& buffer, codec::ProtocolVersion version,
                                                        std::size_t max_packet_size);

}  // namespace quenlo::transport::packet_io
