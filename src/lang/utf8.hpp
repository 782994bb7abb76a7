#pragma once
// UTF-8 checks for the language selection: the pack file must be UTF-8 text, and a
// language argument is trimmed of Unicode white space.

#include <string_view>

namespace vantrel::lang {

// True when `bytes` is well-formed UTF-8: no stray continuation byte, no truncated or
// overlong sequence, no surrogate, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `text` without the Unicode White_Space characters at its two ends. Bytes that are not
// well-formed UTF-8 count as text, not as white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vantrel::lang
