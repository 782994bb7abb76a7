#pragma once
// Strict UTF-8 decoding for the configuration's text forms: no overlong forms,
// no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quenlo::broker::config {

inline constexpr std::uint32_t kInvalidCodePoint = 0xFFFF'FFFFu;

// The code point that starts at byte `pos` (< text.size()), with its length in
// `len`; malformed input gives kInvalidCodePoint with length 1.
std::uint32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len);

bool is_valid_utf8(std::string_view bytes);

}  // namespace quenlo::broker::config
