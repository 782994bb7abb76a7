/*
 * Copies bytes into a fresh reference-counted block; empty input yields a default value without
 * allocating.
 */
#include "codec/shared_bytes.hpp"

namespace quenlo::codec {

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    // Read before the move below, which would leave block null.
    const std::uint8_t* data = block.get();
    return SharedBytes(std::move(block), data, bytes.size());
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
    return copy_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quenlo::codec
