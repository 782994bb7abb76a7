/*
 * Scans for the end of the length field before decoding it, so that a header cut short by the
 * stream is reported as incomplete, not as an error.
 */
#include "codec/fixed_header.hpp"

namespace quenlo::codec {

Result<std::optional<FixedHeader>> parse_fixed_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return std::optional<FixedHeader>{};
    std::size_t positions = 0;
    bool complete = false;
    for (std::size_t i = 1; i < bytes.size() && positions < 5; ++i) {
        ++positions;
        if ((bytes[i] & 0x80) == 0) {
            complete = true;
            break;
        }
    }
    if (!complete) {
        if (positions == 5) return fail(MqttError::malformed("Invalid remaining length encoding"));
        return std::optional<FixedHeader>{};
    }
    if ((bytes[0] >> 4) == 0) return fail(MqttError::invalid_packet_type(0));
    if (positions == 5) return fail(MqttError::malformed("Variable integer overflow"));

    FixedHeader h;
    h.first_byte = bytes[0];
    for (std::size_t i = 0; i < positions; ++i) {
        // Seven bits per byte, lowest group first: C8 01 gives 0x48 | 1 << 7 = 72 + 128 = 200.
        h.remaining_length |= std::uint32_t{bytes[1 + i] & 0x7Fu} << (7 * i);
    }
    h.header_length = static_cast<std::uint8_t>(1 + positions);
    return std::optional<FixedHeader>{h};
}

}  // namespace quenlo::codec
