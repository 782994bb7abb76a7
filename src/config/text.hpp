#pragma once
// White space as the settings see it: Unicode White_Space, so that a name or a
// path pasted with a no-break space is trimmed and judged like one typed with
// blanks.
//
//   trim(" \u00A0alice\t") == "alice"      is_white_space(U'\u3000') == true

#include <string_view>

#include "broker/auth/text_file.hpp"

namespace vantrel::config {

bool is_white_space(char32_t c);

// `text` without white space at its two ends; bytes that are not UTF-8 count as
// text. The engine's credential files trim the same way.
inline std::string_view trim(std::string_view text) { return quenlo::broker::auth::trim_space(text); }

// True when `text` begins or ends with white space.
bool has_outer_white_space(std::string_view text);

}  // namespace vantrel::config
