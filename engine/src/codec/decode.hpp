#pragma once
// Packet decoding: the body of one packet (everything after the fixed header)
// into a `Packet`, by the rules of MQTT 3.1.1 or 5.0.
//
// The body is a SharedBytes run; the PUBLISH topic, payload and every property
// text or binary value of the result are slices of it, not copies.
//
// Failures: MalformedPacket for bytes that break the wire format (truncated
// fields, bad UTF-8, reserved bits, QoS 3, trailing bytes...), ProtocolError
// for what MQTT 5.0 calls a Protocol Error (a property the packet may not
// carry or carries twice, a property value out of its range, an empty
// SUBSCRIBE), InvalidPacketType for AUTH in MQTT 3.1.1.
//
// CONNECT carries its own protocol level and ignores `version`; a level other
// than 4 and 5 decodes no further than the level (see ConnectPacket). The
// levels 0x83 and 0x84 are 3 and 4 with the bridge mark.

#include <cstdint>

#include "codec/packet.hpp"
#include "codec/shared_bytes.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::codec {

Result<Packet> decode_packet_body(std::uint8_t first_byte, const SharedBytes& body, ProtocolVersion version);

// A whole packet (fixed header and body) that must fill `bytes` exactly;
// convenient for tests and for message-framed transports.
Result<Packet> decode_packet(const SharedBytes& bytes, ProtocolVersion version);

}  // namespace quenlo::codec
