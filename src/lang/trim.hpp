#pragma once
// Trimming a language argument: the code or path the user gave loses the Unicode white
// space at its two ends, and nothing else.

#include <string_view>

namespace vantrel::lang {

// `text` without the Unicode White_Space characters at its two ends. Bytes that are not
// well-formed UTF-8 count as text, not as white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vantrel::lang
