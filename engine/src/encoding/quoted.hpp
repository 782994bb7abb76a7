#pragma once
// A text in double quotes with quotes, backslashes and control characters
// escaped, the form the readers' messages (JSON and TOML) show a found string in:
//
//   quoted("a\"b\n")  == "\"a\\\"b\\n\""
//   quoted("\x01")     == "\"\\u{1}\""     (C0 and C1 controls as \u{..})

#include <string>
#include <string_view>

namespace quenlo::encoding {

std::string quoted(std::string_view text);

}  // namespace quenlo::encoding
