/*
 * Turns a byte into fixed-width uppercase hex text, so 10 becomes 0x0A.
 */
#include "codec/wire.hpp"

namespace quenlo::codec::wire {

std::string hex_byte(std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string{'0', 'x', kDigits[b >> 4], kDigits[b & 0x0F]};
}

}  // namespace quenlo::codec::wire
