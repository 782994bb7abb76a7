/*
 * Frames the packet at the front of the buffer and decodes it, only peeking at the header until
 * the whole packet is there, so the caller can append more bytes and simply call again.
 */
#include "transport/packet_io/try_decode.hpp"

#include "codec/decode.hpp"
#include "codec/fixed_header.hpp"

namespace quenlo::transport::packet_io {

Result<std::optional<codec::Packet>> try_decode_packet(ReadBuffer& buffer, codec::ProtocolVersion version,
                                                        std::size_t max_packet_size) {
    auto header = codec::parse_fixed_header(buffer.data());
    if (!header) return fail(header.error());
    if (!*header) return std::optional<codec::Packet>{};
    const codec::FixedHeader h = **header;
    if (h.remaining_length > max_packet_size) {
        return fail(MqttError::packet_too_large(h.remaining_length, max_packet_size));
    }
    // A header of 30 05 makes a packet of 7 bytes, so 6 buffered bytes still give none.
    if (buffer.size() < h.packet_length()) return std::optional<codec::Packet>{};

    buffer.consume(h.header_length);
    codec::SharedBytes body = buffer.split_front(h.remaining_length);
    auto packet = codec::decode_packet_body(h.first_byte, body, version);
    if (!packet) return fail(packet.error());
    return std::optional<codec::Packet>(std::move(*packet));
}

}  // namespace quenlo::transport::packet_io
