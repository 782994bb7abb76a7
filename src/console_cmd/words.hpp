#pragma once
// How the console cuts a typed line and compares the values it reads.
//
//   split_words("  user\u00A0add  bob ")  -> {"user", "add", "bob"}
//   lower("LOCALNetwork")                  -> "localnetwork"

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::console_cmd {

// Words separated by runs of Unicode White_Space; no quoting, no escapes. Bytes
// that are not UTF-8 belong to words.
std::vector<std::string> split_words(std::string_view line);

// Each character lower-cased by its Unicode mapping; malformed bytes kept.
std::string lower(std::string_view text);

}  // namespace vantrel::console_cmd
